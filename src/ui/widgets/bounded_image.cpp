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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

quint32 bigEndian16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 8) | quint32(u[1]);
}

qint64 ceilDiv(qint64 a, qint64 b) { return (a + b - 1) / b; }
qint64 roundUp(qint64 a, qint64 b) { return ceilDiv(a, b) * b; }

// --- what a decoder holds ---------------------------------------------------------

// A JPEG's frame as its decoder sets it up: the frame header (SOFn) and the first
// scan header (SOS), read by walking the markers as the decoder does (bytes that
// are not a marker are skipped to the next 0xFF, fill bytes are skipped).
struct JpegFrame {
    int marker = 0;  // the SOFn marker's second byte
    qint64 width = 0;
    qint64 height = 0;
    struct Component {
        int h = 1;
        int v = 1;
    };
    std::vector<Component> components;
    int firstScanComponents = 0;  // 0: no scan header was found
};

bool isFrameMarker(int m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

std::optional<JpegFrame> jpegFrame(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    const auto byteAt = [data](qsizetype at) { return int(static_cast<unsigned char>(data[at])); };
    std::optional<JpegFrame> frame;
    qsizetype at = 2;  // after SOI
    while (at < size) {
        if (byteAt(at) != 0xFF) {
            ++at;
            continue;
        }
        while (at < size && byteAt(at) == 0xFF) ++at;
        if (at >= size) break;
        const int marker = byteAt(at++);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
        if (marker == 0xD8) return std::nullopt;  // a second SOI: the decoder stops there
        if (marker == 0xD9) break;                 // EOI before any scan
        if (size - at < 2) break;
        const qint64 length = bigEndian16(data + at);
        if (length < 2 || length > size - at) break;
        const char *segment = data + at + 2;
        const qint64 segmentSize = length - 2;
        if (isFrameMarker(marker)) {
            if (frame) return std::nullopt;  // a second frame header is an error to the decoder
            if (segmentSize < 6) return std::nullopt;
            JpegFrame f;
            f.marker = marker;
            f.height = bigEndian16(segment + 1);
            f.width = bigEndian16(segment + 3);
            const int count = static_cast<unsigned char>(segment[5]);
            if (count < 1 || segmentSize < 6 + 3 * qint64(count)) return std::nullopt;
            for (int i = 0; i < count; ++i) {
                const int sampling = static_cast<unsigned char>(segment[6 + 3 * i + 1]);
                // The decoder takes factors 1 to 4 only; others end the decode before it allocates.
                f.components.push_back({std::clamp(sampling >> 4, 1, 4), std::clamp(sampling & 0x0F, 1, 4)});
            }
            frame = std::move(f);
        } else if (marker == 0xDA) {
            if (!frame || segmentSize < 1) return frame;
            frame->firstScanComponents = static_cast<unsigned char>(segment[0]);
            return frame;
        }
        at += length;
    }
    return frame;
}

// A PNG's header as its decoder sees it: IHDR, and whether a tRNS chunk comes
// before the pixels.
struct PngHeader {
    int depth = 0;
    int colourType = 0;
    bool interlaced = false;
    bool transparency = false;
};

std::optional<PngHeader> pngHeader(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    qsizetype at = kPngSignatureSize;
    if (size - at < 8 + 13 || std::memcmp(data + at + 4, "IHDR", 4) != 0 || bigEndian32(data + at) < 13)
        return std::nullopt;
    PngHeader h;
    h.depth = static_cast<unsigned char>(data[at + 8 + 8]);
    h.colourType = static_cast<unsigned char>(data[at + 8 + 9]);
    h.interlaced = data[at + 8 + 12] != 0;
    while (size - at >= 12) {
        const quint32 length = bigEndian32(data + at);
        if (qint64(length) > qint64(size - at - 12)) break;
        const char *type = data + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "tRNS", 4) == 0) h.transparency = true;
        at += 12 + qsizetype(length);
    }
    return h;
}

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

// What `choose` settles before the decode: the size to decode at, and what is
// held while the decoder runs (the decoder's working memory, counted).
struct Chosen {
    QSize size;
    qint64 working = 0;
    std::shared_ptr<void> during;
};
using WorkingAt = std::function<qint64(QSize decodedAt)>;
using Choose = std::function<std::optional<Chosen>(QSize declared, const WorkingAt &workingAt, DecodedImage &out)>;

// The working memory of a decode at `size`, checked against the bounds: none (with
// `out` refused) when the header cannot tell it or it passes the bounds. With
// `mayShrink`, a decode at the declared size may come smaller: the most either
// would hold.
std::optional<qint64> boundedWorking(const WorkingAt &workingAt, QSize declared, QSize size, bool mayShrink,
                                     const ImageBounds &bounds, DecodedImage &out)
{
    qint64 need = workingAt(size);
    if (need >= 0 && mayShrink && size == declared && (declared.width() > 1 || declared.height() > 1))
        need = std::max(need, workingAt(QSize(std::max(1, declared.width() - 1), std::max(1, declared.height() - 1))));
    if (need < 0) return std::nullopt;  // refused as unreadable
    if (need > qint64(bounds.workingMb) * 1024 * 1024) {
        out.refusal = ImageRefusal::tooLarge;
        return std::nullopt;
    }
    return need;
}

// Reads the declared size, checks it, lets `choose` pick the size to decode at (or
// refuse), and decodes at that size.
DecodedImage decodeChosen(const QByteArray &bytes, const ImageBounds &bounds, const Choose &choose)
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
    const QSize declared = out.declared;
    const WorkingAt workingAt = [&bytes, declared](QSize at) { return decoderWorkingBytes(bytes, declared, at); };
    std::optional<Chosen> chosen = choose(declared, workingAt, out);
    if (!chosen) return out;
    out.working = chosen->working;
    if (chosen->size != declared) r.reader->setScaledSize(chosen->size);
    out.image = r.reader->read();
    // What is kept is counted at four bytes a pixel: a deeper picture (a 16-bit
    // PNG) is kept in a 32-bit form.
    if (out.image.depth() > 32)
        out.image = out.image.convertToFormat(out.image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                          : QImage::Format_RGB32);
    chosen->during.reset();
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

qint64 decoderWorkingBytes(const QByteArray &bytes, QSize declared, QSize decodedAt)
{
    if (!declared.isValid() || declared.isEmpty()) return -1;
    const QByteArray format = pictureFormat(bytes);
    const qint64 width = declared.width();
    const qint64 height = declared.height();
    const qint64 full = width * height * 4;  // the full-size picture at four bytes a pixel
    const bool scaled = decodedAt.isValid() && !decodedAt.isEmpty() && decodedAt != declared;
    // Row buffers (a few rows of the picture) are left out: they are bounded by the
    // longest side.
    if (format == "jpeg") {
        const std::optional<JpegFrame> frame = jpegFrame(bytes);
        if (!frame || frame->width <= 0 || frame->height <= 0 || frame->components.empty()) return -1;
        const qint64 count = qint64(frame->components.size());
        qint64 total = 0;
        // The decoder decodes row by row only when one scan carries every colour of a
        // sequential picture; otherwise it keeps every coefficient of the whole
        // picture (a block of 64 two-byte coefficients per 8 x 8 pixels of each
        // colour, in whole sampling units) until the last scan is read.
        const bool sequential = frame->marker == 0xC0 || frame->marker == 0xC1 || frame->marker == 0xC9;
        if (!sequential || frame->firstScanComponents != count) {
            int hMax = 1;
            int vMax = 1;
            for (const JpegFrame::Component &c : frame->components) {
                hMax = std::max(hMax, c.h);
                vMax = std::max(vMax, c.v);
            }
            for (const JpegFrame::Component &c : frame->components) {
                const qint64 across = roundUp(ceilDiv(frame->width * c.h, qint64(hMax) * 8), c.h);
                const qint64 down = roundUp(ceilDiv(frame->height * c.v, qint64(vMax) * 8), c.v);
                total += across * down * 64 * 2;
            }
        }
        if (scaled) {
            // It decodes at the declared size divided by 1, 2, 4 or 8 (the largest that
            // stays at least the size asked for), then scales that picture, grey
            // pictures through a 32-bit copy.
            const double factor = std::min(double(frame->width) / decodedAt.width(),
                                           double(frame->height) / decodedAt.height());
            const qint64 divisor = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
            const qint64 pixels = ceilDiv(frame->width, divisor) * ceilDiv(frame->height, divisor);
            total += pixels * (count == 1 ? 5 : 4);
        }
        return total;
    }
    if (format == "png") {
        const std::optional<PngHeader> h = pngHeader(bytes);
        if (!h) return -1;
        const bool colour8 = h->depth == 8 && (h->colourType == 2 || h->colourType == 4 || h->colourType == 6);
        // An 8-bit colour picture without interlacing is scaled row by row as it is read.
        if (colour8 && !h->interlaced && (!scaled || (decodedAt.width() <= width && decodedAt.height() <= height)))
            return 0;
        // Otherwise the full-size picture is made in its own form (one byte a pixel for
        // grey and palette pictures, eight for 16-bit ones, else four) and scaled
        // through a copy; a 16-bit one is turned into the 32-bit form that is kept.
        const qint64 depth = h->depth == 16 ? 8 : (h->colourType == 0 || h->colourType == 3) ? 1 : 4;
        const qint64 own = roundUp(width * depth, 4) * height;
        if (!scaled) return depth > 4 ? own : 0;
        const qint64 atPixels = qint64(decodedAt.width()) * decodedAt.height();
        return own + width * height * (depth > 4 ? 8 : 4) + (depth > 4 ? atPixels * 8 : 0);
    }
    // These decode the full-size picture and leave the scaling to the reader, which
    // copies it once more; a GIF keeps a full-size copy for frames that restore the
    // picture before them, WebP's decoder a full-size buffer of its own and a canvas.
    if (format == "bmp") return scaled ? 2 * full : 0;
    if (format == "gif") return scaled ? 3 * full : full;
    if (format == "webp") return scaled ? 4 * full : 3 * full;
    return -1;
}

DecodedImage decodeBounded(const QByteArray &bytes, const ImageBounds &bounds, QSize scaledTo)
{
    return decodeChosen(bytes, bounds,
                        [scaledTo, &bounds](QSize declared, const WorkingAt &workingAt, DecodedImage &out) -> std::optional<Chosen> {
                            const QSize size = scaledTo.isValid() && !scaledTo.isEmpty() ? scaledTo : declared;
                            const std::optional<qint64> need = boundedWorking(workingAt, declared, size, false, bounds, out);
                            if (!need) return std::nullopt;
                            return Chosen{size, *need, {}};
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
    std::condition_variable freed;
    qint64 limit = 0;
    qint64 held = 0;     // by the pictures kept
    qint64 working = 0;  // by the decoders running
    qint64 peak = 0;
    std::atomic<int> decoding{0};

    // Takes `need` bytes of working memory whole and `wanted` bytes for the picture,
    // or what is left when less but at least `least`; the picture's bytes, or 0 when
    // refused. With `mayWait`, waits while the decodes running hold what it needs
    // and the pictures kept leave room for it.
    qint64 take(qint64 wanted, qint64 least, qint64 need, bool mayWait)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            const qint64 left = limit - held - working;
            if (least > 0 && need + least <= left) {
                const qint64 granted = std::min(wanted, left - need);
                held += granted;
                working += need;
                peak = std::max(peak, held + working);
                return granted;
            }
            if (!mayWait || working == 0 || least <= 0 || need + least > limit - held) return 0;
            freed.wait(lock);
        }
    }
    void give(qint64 kept, qint64 work)
    {
        {
            std::lock_guard lock(mutex);
            held -= kept;
            working -= work;
        }
        freed.notify_all();
    }

    struct Hold {
        std::shared_ptr<State> state;
        qint64 bytes = 0;
        ~Hold() { state->give(bytes, 0); }
    };
    struct Working {
        std::shared_ptr<State> state;
        qint64 bytes = 0;
        ~Working() { state->give(0, bytes); }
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
    return decodeWithin(m_state, bytes, ask, false);
}

DecodedImage PictureBudget::decodeWithin(const std::shared_ptr<State> &state, const QByteArray &bytes,
                                         const PictureAsk &ask, bool mayWait)
{
    return decodeChosen(bytes, ask.bounds,
                        [&ask, state, mayWait](QSize declared, const WorkingAt &workingAt, DecodedImage &out) -> std::optional<Chosen> {
        QSize size = drawnSize(declared, ask);
        const std::optional<qint64> need = boundedWorking(workingAt, declared, size, ask.smallerForms, ask.bounds, out);
        if (!need) return std::nullopt;
        const qint64 wanted = pixelBytes(size);
        // The least a smaller form may hold: kSmallestSide on its longer side.
        const qint64 longer = std::max(size.width(), size.height());
        const qint64 smallest = std::min<qint64>(longer, kSmallestSide);
        const qint64 least =
            ask.smallerForms ? std::max<qint64>(4, wanted * smallest * smallest / (longer * longer)) : wanted;
        const qint64 granted = state->take(wanted, least, *need, mayWait);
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
        auto during = std::make_shared<State::Working>();
        during->state = state;
        during->bytes = *need;
        return Chosen{size, *need, std::move(during)};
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
        promise->addResult(decodeWithin(state, bytes ? bytes() : QByteArray(), ask, true));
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

void PictureBudget::run(std::function<void(const Decoder &)> work)
{
    std::shared_ptr<State> state = m_state;
    ++state->decoding;
    m_pool->start([state, work = std::move(work)] {
        const Decoder decoder = [state](const QByteArray &bytes, const PictureAsk &ask) {
            return decodeWithin(state, bytes, ask, true);
        };
        work(decoder);
        --state->decoding;
    });
}

qint64 PictureBudget::limit() const { return m_state->limit; }

qint64 PictureBudget::working() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->working;
}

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
