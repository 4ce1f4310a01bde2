#include "ui/widgets/bounded_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace qv {

namespace {

std::atomic<QThread *> g_lastDecodeThread{nullptr};

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr qsizetype kPngSignatureSize = 8;

quint32 bigEndian32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

bool isTextChunk(const char *type)
{
    return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

}  // namespace

QByteArray withoutPngText(const QByteArray &bytes)
{
    if (bytes.size() < kPngSignatureSize || std::memcmp(bytes.constData(), kPngSignature, kPngSignatureSize) != 0)
        return bytes;
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    // A chunk: length (4), type (4), data (length), CRC (4). Text chunks are
    // ancillary and covered by their own CRC only: leaving them out keeps a valid
    // file. What does not parse as chunks is kept as it is for the decoder to judge.
    QByteArray kept;
    bool dropped = false;
    qsizetype copiedUpTo = 0;
    qsizetype at = kPngSignatureSize;
    while (size - at >= 12) {
        const quint32 length = bigEndian32(data + at);
        if (qint64(length) > qint64(size - at - 12)) break;
        const qsizetype chunkEnd = at + 12 + qsizetype(length);
        if (isTextChunk(data + at + 4)) {
            if (!dropped) {
                kept.reserve(size);
                dropped = true;
            }
            kept.append(data + copiedUpTo, at - copiedUpTo);
            copiedUpTo = chunkEnd;
        } else if (std::memcmp(data + at + 4, "IEND", 4) == 0) {
            break;
        }
        at = chunkEnd;
    }
    if (!dropped) return bytes;
    kept.append(data + copiedUpTo, size - copiedUpTo);
    return kept;
}

QSize declaredImageSize(const QByteArray &bytes)
{
    QByteArray clean = withoutPngText(bytes);
    QBuffer buffer(&clean);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return reader.size();
}

DecodedImage decodeBounded(const QByteArray &bytes, const ImageBounds &bounds, QSize scaledTo)
{
    g_lastDecodeThread = QThread::currentThread();
    DecodedImage out;
    if (bytes.isEmpty()) return out;
    QByteArray clean = withoutPngText(bytes);
    QBuffer buffer(&clean);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(bounds.allocationMb);
    out.declared = reader.size();
    if (out.declared.isValid()) {
        const qint64 w = out.declared.width();
        const qint64 h = out.declared.height();
        if (w > bounds.maxSide || h > bounds.maxSide || w * h * 4 > qint64(bounds.allocationMb) * 1024 * 1024) {
            out.refusal = ImageRefusal::tooLarge;
            return out;
        }
    }
    if (scaledTo.isValid()) reader.setScaledSize(scaledTo);
    out.image = reader.read();
    out.refusal = out.image.isNull() ? ImageRefusal::unreadable : ImageRefusal::none;
    return out;
}

QFuture<DecodedImage> decodeBoundedAsync(QByteArray bytes, ImageBounds bounds, QSize scaledTo)
{
    auto promise = std::make_shared<QPromise<DecodedImage>>();
    QFuture<DecodedImage> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, bytes = std::move(bytes), bounds, scaledTo] {
        promise->addResult(decodeBounded(bytes, bounds, scaledTo));
        promise->finish();
    });
    return future;
}

QCoro::Task<DecodedImage> decodeBoundedOffThread(QByteArray bytes, ImageBounds bounds, QSize scaledTo)
{
    QFuture<DecodedImage> future = decodeBoundedAsync(std::move(bytes), bounds, scaledTo);
    co_return co_await future;
}

QThread *lastImageDecodeThread() { return g_lastDecodeThread.load(); }

}  // namespace qv
