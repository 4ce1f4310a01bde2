/*
 * Reads a file into memory under a byte limit and reports the outcome as a kind. Both platform
 * branches check that the file is regular, then ask for up to one byte more than the limit; the
 * shared end uses that extra byte to tell a file that fits from one that is too large. The result
 * starts as Failed, so early returns that set no kind report a failure.
 */
#include "platform/bounded_read.h"

#include <QFile>

#include <algorithm>

#ifdef Q_OS_WIN
#include <QFileInfo>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

BoundedRead readRegularFile(const QString &path, qint64 maxBytes, bool startOnly)
{
    BoundedRead out;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.exists()) {
        out.kind = BoundedRead::Kind::Missing;
        return out;
    }
    if (!info.isFile()) {
        out.kind = BoundedRead::Kind::NotRegular;
        return out;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return out;
    out.bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        out.bytes.clear();
        return out;
    }
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.kind = errno == ENOENT || errno == ENOTDIR ? BoundedRead::Kind::Missing : BoundedRead::Kind::Failed;
        return out;
    }
    // Asking the open descriptor, not the path, means the file checked is the file read, even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.kind = S_ISREG(st.st_mode) ? BoundedRead::Kind::Failed : BoundedRead::Kind::NotRegular;
        ::close(fd);
        return out;
    }
    if (!startOnly && st.st_size > maxBytes) {
        ::close(fd);
        out.kind = BoundedRead::Kind::TooLarge;
        return out;
    }
    char piece[65536];
    for (;;) {
        // With maxBytes 100000, full reads ask for 65536, then 34465, then stop at 100001 bytes.
        const qint64 want = std::min<qint64>(qint64(sizeof piece), maxBytes + 1 - out.bytes.size());
        if (want <= 0) break;
        const ssize_t n = ::read(fd, piece, size_t(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(piece, qsizetype(n));
    }
    ::close(fd);
#endif
    // Cutting comes before the size test, so a startOnly read of a longer file ends as Read, not
    // TooLarge.
    if (out.bytes.size() > maxBytes && startOnly) out.bytes.truncate(qsizetype(maxBytes));
    if (out.bytes.size() > maxBytes) {
        out.bytes.clear();
        out.kind = BoundedRead::Kind::TooLarge;
        return out;
    }
    out.kind = BoundedRead::Kind::Read;
    return out;
}

}  // namespace qv
