/*
 * Answers questions about paths on this machine through Qt, by way of one shared probe that keeps
 * no state. Existence and kind checks follow links, while the link checks, link reading and the
 * kinds in a listing concern the entry itself. Junctions count as links throughout. A failure
 * comes back as an empty optional, so a caller can tell a folder that cannot be listed from one
 * with no entries.
 */
#include "platform/fs_probe.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace qv {

FsProbe::~FsProbe() = default;

namespace {

class RealFs final : public FsProbe {
public:
    PathStyle style() const override { return hostPathStyle(); }

    bool exists(const QString &path) const override { return QFileInfo::exists(path); }
    bool isDir(const QString &path) const override { return QFileInfo(path).isDir(); }
    bool isFile(const QString &path) const override { return QFileInfo(path).isFile(); }
    bool isLink(const QString &path) const override
    {
        const QFileInfo fi(path);
        return fi.isSymLink() || fi.isJunction();
    }
    std::optional<QString> readLink(const QString &path) const override
    {
        const QFileInfo fi(path);
        if (!fi.isSymLink() && !fi.isJunction()) return std::nullopt;
#ifdef Q_OS_UNIX
        const QByteArray native = QFile::encodeName(path);
        QByteArray buf(4096, Qt::Uninitialized);
        // The system call gives the link's own text, so a link holding "../a" reads as "../a" and
        // not as a full path. It ends the text with no zero byte, so the count it returns decides
        // where the buffer is cut.
        const ssize_t n = ::readlink(native.constData(), buf.data(), size_t(buf.size()));
        if (n < 0) return std::nullopt;
        return QFile::decodeName(buf.left(n));
#else
        // symLinkTarget() gives the target made absolute against the link's folder.
        const QString t = fi.symLinkTarget();
        if (t.isEmpty()) return std::nullopt;
        return QDir::toNativeSeparators(t);
#endif
    }
    std::optional<QString> finalPath(const QString &path) const override
    {
        const QFileInfo fi(path);
        const QString c = fi.canonicalFilePath();
        if (c.isEmpty()) return std::nullopt;
        return paths::stripLongPrefix(QDir::toNativeSeparators(c), style());
    }
    std::optional<QList<DirEntry>> list(const QString &folder) const override
    {
        const QFileInfo self(folder);
        if (!self.isDir() || !self.isReadable()) return std::nullopt;
        QDir dir(folder);
        if (!dir.isReadable()) return std::nullopt;
        QList<DirEntry> out;
        // System is needed on Unix for dangling links, sockets and devices to appear in the
        // listing.
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            DirEntry e;
            e.name = fi.fileName();
            // Links are tested first because isDir and isFile follow them: a link to a folder
            // would otherwise be listed as Dir.
            if (fi.isSymLink() || fi.isJunction()) e.kind = EntryKind::Link;
            else if (fi.isDir()) e.kind = EntryKind::Dir;
            else if (fi.isFile()) e.kind = EntryKind::File;
            else e.kind = EntryKind::Other;
            out.append(e);
        }
        return out;
    }
};

}  // namespace

const FsProbe &realFs()
{
    static const RealFs fs;
    return fs;
}

}  // namespace qv
