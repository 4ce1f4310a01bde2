#pragma once
// Decoding a picture that came from outside (the appliance, a tool's output, a
// stored conversation) within bounds. Only the formats the client needs are
// decoded (PNG, JPEG, GIF, BMP and WebP where Qt has its plugin), each named from
// its own signature and handed to that one decoder, never to one Qt guesses from
// the content: containers such as icons (which hold whole PNGs), SVG, TIFF and the
// text formats are refused. The size the header declares is read first and a
// picture declaring more pixels than the bounds allow is refused before any pixel
// is decoded; Qt's allocation limit is set; a PNG's text chunks are taken out
// before the bytes reach Qt, so they are never read (each may inflate to
// megabytes, and there may be thousands).
//
// A decoder holds more than the picture it hands back: a progressive JPEG (or one
// whose scans each carry only some of its colours) keeps every coefficient of the
// whole picture while it decodes, whatever size is asked; a decoder that cannot
// scale while it decodes makes the full-size picture first, and scaling may copy
// it once more. That working memory is read from the header before the decode
// starts, bounded, and counted.
//
// What a view keeps is the picture at the size it is drawn, decoded through a
// window's PictureBudget: the budget counts the pixels its views hold and, while a
// decode runs, the decoder's working memory; it decodes on a few workers of its
// own, and when it is spent gives a smaller form or none.

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QSize>

#include <functional>
#include <memory>

class QObject;
class QPainter;
class QRectF;
class QThread;
class QThreadPool;

namespace qv {

struct ImageBounds {
    // Qt's allocation limit for the decoded image, in MB; the declared size may
    // hold at most this much at four bytes a pixel, whatever size it is decoded to
    // (a progressive JPEG keeps its whole declared size while it decodes).
    int allocationMb = 256;
    // The longest side declared.
    int maxSide = 16384;
    // What the decoder itself may hold while it decodes, in MB (decoderWorkingBytes).
    int workingMb = 256;
};

enum class ImageRefusal {
    none,        // decoded
    unreadable,  // not a picture of a format the client decodes, or its decoding failed
    tooLarge,    // the declared size, or what its decoder would hold, passes the bounds: nothing was decoded
    overBudget,  // the window's pictures hold all their budget: nothing was decoded
};

struct DecodedImage {
    QImage image;  // null unless refusal is none
    QSize declared;  // the size the header declares (invalid when it tells none)
    ImageRefusal refusal = ImageRefusal::unreadable;
    // The share of a PictureBudget the picture holds, given back when the last copy
    // of this record goes (none for a picture decoded outside a budget). A view
    // keeps it as long as it keeps the picture, or a pixmap made of it.
    std::shared_ptr<const void> hold;
    // The decoder's working memory counted for this decode (decoderWorkingBytes),
    // held while it ran and given back when it ended.
    qint64 working = 0;
};

// The Qt format name of the picture the bytes are ("png", "jpeg", "gif", "bmp",
// "webp"), read from their signature; empty for anything else.
QByteArray pictureFormat(const QByteArray &bytes);

// PNG bytes without their text chunks (tEXt, zTXt, iTXt); any other bytes as they
// are. Cheap: a walk over the chunk headers, and a copy only when there is text.
QByteArray withoutPngText(const QByteArray &bytes);

// The size the picture's header declares, read without decoding its pixels (and
// without reading text chunks); invalid when unknown or not a format decoded here.
QSize declaredImageSize(const QByteArray &bytes);

// What the decoder of these bytes holds, beyond the picture it hands back at
// `decodedAt`, while it decodes them to that size: the coefficient buffers of a
// JPEG decoded in more than one scan, the full-size picture a decoder makes before
// it scales and the copies scaling makes of it, row buffers. Read from the header,
// without decoding; -1 when the header cannot be read (the bytes are then not
// decoded).
qint64 decoderWorkingBytes(const QByteArray &bytes, QSize declared, QSize decodedAt);

// Decodes the picture within the bounds, scaled to `scaledTo` when that is valid
// (decoders that can scale while decoding do so; the others decode, scale and
// drop the full picture). The kind is read from the bytes.
DecodedImage decodeBounded(const QByteArray &bytes, const ImageBounds &bounds = {}, QSize scaledTo = {});

// The thread that ran the latest decodeBounded (a check for tests that a view
// does not decode on the event loop's thread).
QThread *lastImageDecodeThread();

// How a view draws a picture: into a box of `drawn` pixels, fitted into it
// (KeepAspectRatio) or covering it (KeepAspectRatioByExpanding). An invalid box
// asks for the declared size. A picture is never decoded larger than it declares.
struct PictureAsk {
    QSize drawn;
    Qt::AspectRatioMode mode = Qt::KeepAspectRatio;
    ImageBounds bounds;
    // Whether a smaller form may come when the budget holds too little for this
    // size; when not, the picture is refused (overBudget) instead.
    bool smallerForms = true;
};

// The size a picture declaring `declared` is decoded at for `ask`.
QSize drawnSize(QSize declared, const PictureAsk &ask);

// The decoded pictures of one window: the pixels its views hold together (four
// bytes a pixel), and the working memory of the decoders running, stay within
// `limitBytes`. The working memory is taken whole before a decode starts and given
// back when it ends; on the budget's workers a decode waits for what other decodes
// hold, and is refused (overBudget) when the pictures kept leave too little. A
// picture that does not fit in what is left is decoded smaller, to what is left,
// as long as its longer side keeps kSmallestSide pixels; else it is refused
// (overBudget) and the view shows its placeholder. At most `decoders` pictures are
// decoded at one time, each within its bounds. The holds outlive the budget; work
// queued when it goes is dropped.
class PictureBudget {
public:
    static constexpr qint64 kWindowBytes = 384LL * 1024 * 1024;
    static constexpr int kSmallestSide = 48;

    explicit PictureBudget(qint64 limitBytes = kWindowBytes, int decoders = 2);
    ~PictureBudget();
    PictureBudget(const PictureBudget &) = delete;
    PictureBudget &operator=(const PictureBudget &) = delete;

    // Decodes on the budget's workers; `bytes` runs there too (it may unpack the
    // picture from its text, say).
    using Source = std::function<QByteArray()>;
    QFuture<DecodedImage> decode(Source bytes, PictureAsk ask);
    // The same, handing the result to `done` on `receiver`'s thread while the
    // receiver lives (never when the work was dropped).
    void decodeFor(QObject *receiver, Source bytes, PictureAsk ask, std::function<void(DecodedImage)> done);
    // The same, at once on this thread (for a view that draws at once); it never
    // waits for the working memory other decodes hold.
    DecodedImage decodeNow(const QByteArray &bytes, const PictureAsk &ask);
    // Runs `work` on the budget's workers, handing it a decoder that decodes there
    // within the budget as decode does (for work that goes on with the picture, such
    // as encoding it again). Dropped when the budget goes before it starts.
    using Decoder = std::function<DecodedImage(const QByteArray &bytes, const PictureAsk &ask)>;
    void run(std::function<void(const Decoder &)> work);

    qint64 limit() const;
    qint64 held() const;      // bytes the living pictures hold now
    qint64 working() const;   // bytes the decoders running hold now
    qint64 peakHeld() const;  // the most both held together at one time
    int decoding() const;     // pictures asked for and not decoded yet

private:
    struct State;
    static DecodedImage decodeWithin(const std::shared_ptr<State> &state, const QByteArray &bytes, const PictureAsk &ask,
                                     bool mayWait);
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThreadPool> m_pool;
};

// The budget a view decodes through: the window's when it was handed one, else
// one of its own, made when first needed and kept in `own`.
PictureBudget &pictureBudgetOr(PictureBudget *given, std::unique_ptr<PictureBudget> &own);

// A placeholder's mark: a picture glyph in the muted colour, centred in `box`.
void paintPicturePlaceholder(QPainter &painter, const QRectF &box);

}  // namespace qv
