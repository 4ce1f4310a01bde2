#pragma once
// For tests of a folder that cannot be written: while one lives, the folder is
// read-only. Where that does not stop this process (it runs as root, which writes
// anywhere), files this process writes cannot grow at all instead, so every write
// fails as it would in a read-only folder (SIGXFSZ ignored meanwhile).

#include "support/file_size_limit.h"

#include <QFile>
#include <QString>

#include <optional>

namespace qv::test {

class ScopedReadOnlyFolder {
public:
    explicit ScopedReadOnlyFolder(QString folder) : m_folder(std::move(folder))
    {
        m_old = QFile::permissions(m_folder);
        QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        if (writable()) m_limit.emplace(0);
    }
    ~ScopedReadOnlyFolder()
    {
        m_limit.reset();
        QFile::setPermissions(m_folder, m_old);
    }
    ScopedReadOnlyFolder(const ScopedReadOnlyFolder &) = delete;
    ScopedReadOnlyFolder &operator=(const ScopedReadOnlyFolder &) = delete;

private:
    bool writable() const
    {
        QFile probe(m_folder + QStringLiteral("/.write-probe"));
        const bool ok = probe.open(QIODevice::WriteOnly) && probe.write("x", 1) == 1 && probe.flush();
        probe.close();
        probe.remove();
        return ok;
    }

    QString m_folder;
    QFileDevice::Permissions m_old;
    std::optional<ScopedFileSizeLimit> m_limit;
};

}  // namespace qv::test
