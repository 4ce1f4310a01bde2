#pragma once
// Reading a file of unknown kind and size: only a regular file is read, it is
// opened without waiting (a FIFO never blocks the reader) and never more than the
// given number of bytes is taken in (a file that grows while it is read, or a
// system file that reports no size, ends there).

#include <QByteArray>
#include <QString>

namespace qv {

struct BoundedRead {
    enum class Kind { Read, Missing, NotRegular, TooLarge, Failed };
    Kind kind = Kind::Failed;
    QByteArray bytes;  // Read: the whole file
    bool ok() const { return kind == Kind::Read; }
};

// The file at `path` (links followed), whole, when it is a regular file of at most
// `maxBytes` bytes; with `startOnly`, its first `maxBytes` bytes whatever its size.
BoundedRead readRegularFile(const QString &path, qint64 maxBytes, bool startOnly = false);

}  // namespace qv
