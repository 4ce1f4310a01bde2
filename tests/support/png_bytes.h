#pragma once
// Building PNG bytes by hand, for tests of how the client reads pictures: a chunk
// with its length and checksum, and text chunks put into a picture.

#include <QByteArray>
#include <QByteArrayView>

namespace qv::test {

// The CRC-32 a PNG chunk ends with.
inline quint32 crc32Of(QByteArrayView bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray be32(quint32 v)
{
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}

inline QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    return be32(quint32(data.size())) + type + data + be32(crc32Of(type + data));
}

// The PNG with `count` compressed text chunks after its header chunk, before its
// pixels, each inflating to `inflated` bytes.
inline QByteArray withTextChunks(QByteArray png, int count, int inflated)
{
    const QByteArray deflated = qCompress(QByteArray(inflated, 'a'), 9).mid(4);  // the zlib stream alone
    QByteArray chunks;
    for (int i = 0; i < count; ++i) chunks += pngChunk("zTXt", "note" + QByteArray::number(i) + '\0' + '\0' + deflated);
    png.insert(8 + 25, chunks);  // after the signature and the header chunk
    return png;
}

}  // namespace qv::test
