#include "ui/widgets/bounded_image.h"

#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QObject>
#include <QPainter>
#include <QRectF>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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

bool startsWith(const QByteArray &bytes, qsizetype at, const char *text, qsizetype size)
{
    return bytes.size() >= at + size && std::memcmp(bytes.constData() + at, text, size) == 0;
}

qint64 pixelBytes(QSize size) { return qint64(size.width()) * qint64(size.height()) * 4; }

// A reader of the picture's own format only (autodetection off: Qt never hands the
// bytes to another plugin), with the allocation limit set. Null for a format not
// decoded here.
struct BoundedReader {
    QByteArray clean;
    QBuffer buffer;
    std::optional<QImageReader> reader;

    BoundedReader(const QByteArray &bytes, const ImageBounds &bounds)
    {
        const QByteArray format = pictureFormat(bytes);
        if (format.isEmpty()) return;
        clean = format == "png" ? withoutPngText(bytes) : bytes;
        buffer.setBuffer(&clean);
        buffer.open(QIODevice::ReadOnly);
        reader.emplace(&buffer, format);
        reader->setAutoDetectImageFormat(false);
        reader->setDecideFormatFromContent(false);
        reader->setAllocationLimit(bounds.allocationMb);
    }
};

bool withinBounds(QSize declared, const ImageBounds &bounds)
{
    return declared.width() <= bounds.maxSide && declared.height() <= bounds.maxSide &&
           pixelBytes(declared) <= qint64(bounds.allocationMb) * 1024 * 1024;
}

// Reads the declared size, checks it, lets `choose` pick the size to decode at (or
// refuse), and decodes at that size.
DecodedImage decodeChosen(const QByteArray &bytes, const ImageBounds &bounds,
                          const std::function<std::optional<QSize>(QSize declared, DecodedImage &out)> &choose)
{
    g_lastDecodeThread = QThread::currentThread();
    DecodedImage out;
    if (bytes.isEmpty()) return out;
    BoundedReader r(bytes, bounds);
    if (!r.reader) return out;
    // Every format decoded here tells its size in its header: one that does not
    // is not read further.
    out.declared = r.reader->size();
    if (!out.declared.isValid() || out.declared.isEmpty()) return out;
    if (!withinBounds(out.declared, bounds)) {
        out.refusal = ImageRefusal::tooLarge;
        return out;
    }
    const std::optional<QSize> size = choose(out.declared, out);
    if (!size) return out;
    if (*size != out.declared) r.reader->setScaledSize(*size);
    out.image = r.reader->read();
    if (out.image.isNull()) {
        out.hold.reset();
        out.refusal = ImageRefusal::unreadable;
    } else {
        out.refusal = ImageRefusal::none;
    }
    return out;
}

}  // namespace

QByteArray pictureFormat(const QByteArray &bytes)
{
    if (startsWith(bytes, 0, kPngSignature, kPngSignatureSize)) return QByteArrayLiteral("png");
    if (startsWith(bytes, 0, "\xFF\xD8\xFF", 3)) return QByteArrayLiteral("jpeg");
    if (startsWith(bytes, 0, "GIF87a", 6) || startsWith(bytes, 0, "GIF89a", 6)) return QByteArrayLiteral("gif");
    if (startsWith(bytes, 0, "BM", 2) && bytes.size() > 26) return QByteArrayLiteral("bmp");
    if (startsWith(bytes, 0, "RIFF", 4) && startsWith(bytes, 8, "WEBP", 4)) return QByteArrayLiteral("webp");
    return {};
}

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
    BoundedReader r(bytes, ImageBounds{});
    return r.reader ? r.reader->size() : QSize();
}

DecodedImage decodeBounded(const QByteArray &bytes, const ImageBounds &bounds, QSize scaledTo)
{
    return decodeChosen(bytes, bounds, [scaledTo](QSize declared, DecodedImage &) -> std::optional<QSize> {
        return scaledTo.isValid() && !scaledTo.isEmpty() ? scaledTo : declared;
    });
}

QThread *lastImageDecodeThread() { return g_lastDecodeThread.load(); }

QSize drawnSize(QSize declared, const PictureAsk &ask)
{
    if (!declared.isValid() || declared.isEmpty()) return {};
    if (!ask.drawn.isValid() || ask.drawn.isEmpty()) return declared;
    QSize size = declared.scaled(ask.drawn, ask.mode);
    if (size.width() > declared.width() || size.height() > declared.height()) size = declared;
    return size.expandedTo(QSize(1, 1));
}

// --- the budget ----------------------------------------------------------------------

struct PictureBudget::State {
    std::mutex mutex;
    qint64 limit = 0;
    qint64 held = 0;
    qint64 peak = 0;
    std::atomic<int> decoding{0};

    // Takes `wanted` bytes, or what is left when less; 0 when nothing is.
    qint64 take(qint64 wanted, qint64 least)
    {
        std::lock_guard lock(mutex);
        const qint64 left = limit - held;
        const qint64 granted = std::min(wanted, left);
        if (granted < least || granted <= 0) return 0;
        held += granted;
        peak = std::max(peak, held);
        return granted;
    }
    void give(qint64 bytes)
    {
        std::lock_guard lock(mutex);
        held -= bytes;
    }

    struct Hold {
        std::shared_ptr<State> state;
        qint64 bytes = 0;
        ~Hold() { state->give(bytes); }
    };
};

PictureBudget::PictureBudget(qint64 limitBytes, int decoders)
    : m_state(std::make_shared<State>()), m_pool(std::make_unique<QThreadPool>())
{
    m_state->limit = limitBytes;
    m_pool->setMaxThreadCount(std::max(1, decoders));
}

PictureBudget::~PictureBudget()
{
    // What has not started is dropped (its promise goes unfinished, its view gets
    // nothing); what runs ends within its bounds.
    m_pool->clear();
    m_pool->waitForDone();
}

DecodedImage PictureBudget::decodeNow(const QByteArray &bytes, const PictureAsk &ask)
{
    return decodeWithin(m_state, bytes, ask);
}

DecodedImage PictureBudget::decodeWithin(const std::shared_ptr<State> &state, const QByteArray &bytes,
                                         const PictureAsk &ask)
{
    return decodeChosen(bytes, ask.bounds, [&ask, state](QSize declared, DecodedImage &out) -> std::optional<QSize> {
        QSize size = drawnSize(declared, ask);
        const qint64 wanted = pixelBytes(size);
        // The least a smaller form may hold: kSmallestSide on its longer side.
        const qint64 longer = std::max(size.width(), size.height());
        const qint64 smallest = std::min<qint64>(longer, kSmallestSide);
        const qint64 least = std::max<qint64>(4, wanted * smallest * smallest / (longer * longer));
        const qint64 granted = state->take(wanted, least);
        if (granted == 0) {
            out.refusal = ImageRefusal::overBudget;
            return std::nullopt;
        }
        if (granted < wanted) {
            const double factor = std::sqrt(double(granted) / double(wanted));
            size = QSize(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor)));
        }
        auto hold = std::make_shared<State::Hold>();
        hold->state = state;
        hold->bytes = granted;
        out.hold = std::move(hold);
        return size;
    });
}

QFuture<DecodedImage> PictureBudget::decode(Source bytes, PictureAsk ask)
{
    auto promise = std::make_shared<QPromise<DecodedImage>>();
    QFuture<DecodedImage> future = promise->future();
    promise->start();
    // The task holds what it needs, not the budget, which may go while it runs.
    std::shared_ptr<State> state = m_state;
    ++state->decoding;
    m_pool->start([promise, state, bytes = std::move(bytes), ask] {
        promise->addResult(decodeWithin(state, bytes ? bytes() : QByteArray(), ask));
        promise->finish();
        --state->decoding;
    });
    return future;
}

void PictureBudget::decodeFor(QObject *receiver, Source bytes, PictureAsk ask, std::function<void(DecodedImage)> done)
{
    auto *watcher = new QFutureWatcher<DecodedImage>(receiver);  // goes with the receiver, and so does the call
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QFuture<DecodedImage> future = watcher->future();
        if (future.isCanceled() || future.resultCount() == 0) return;
        done(future.result());
    });
    watcher->setFuture(decode(std::move(bytes), std::move(ask)));
}

qint64 PictureBudget::limit() const { return m_state->limit; }

int PictureBudget::decoding() const { return m_state->decoding.load(); }

qint64 PictureBudget::held() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

qint64 PictureBudget::peakHeld() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->peak;
}

PictureBudget &pictureBudgetOr(PictureBudget *given, std::unique_ptr<PictureBudget> &own)
{
    if (given) return *given;
    if (!own) own = std::make_unique<PictureBudget>();
    return *own;
}

void paintPicturePlaceholder(QPainter &painter, const QRectF &box)
{
    const qreal side = std::min<qreal>(24, std::min(box.width(), box.height()) * 0.4);
    const QRectF mark(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    paintGlyph(painter, Glyph::image, mark, toQColor(AppTheme::qv().muted));
}

}  // namespace qv
