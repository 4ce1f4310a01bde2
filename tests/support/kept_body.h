#pragma once
// Bodies kept the way downloads keep them: a private temporary file, open at its start.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryFile>

#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::test {

inline std::shared_ptr<QTemporaryFile> keptBody(const QByteArray &bytes)
{
    auto file = std::make_shared<QTemporaryFile>();
    if (!file->open() || file->write(bytes) != bytes.size() || !file->flush() || !file->seek(0)) return {};
    return file;
}

// What a kept body holds (read from its start), or none when there is none.
inline std::optional<QByteArray> bodyBytes(const std::shared_ptr<QTemporaryFile> &file)
{
    if (!file || !file->seek(0)) return std::nullopt;
    const QByteArray all = file->readAll();
    file->seek(0);
    return all;
}

// The files this process holds open in `folder`, named there or not (a temporary file
// made without a name): their sizes and their permission bits.
struct HeldFile {
    qint64 size = 0;
    unsigned mode = 0;
};
inline QList<HeldFile> heldFiles(const QString &folder)
{
    QList<HeldFile> out;
    const QString prefix = QDir(folder).canonicalPath() + u'/';
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0 || !QFile::decodeName(QByteArray(target, int(n))).startsWith(prefix)) continue;
        struct stat st {};
        if (::stat(link.constData(), &st) == 0 && S_ISREG(st.st_mode)) out.append({qint64(st.st_size), unsigned(st.st_mode & 07777)});
    }
    return out;
}

}  // namespace qv::test
