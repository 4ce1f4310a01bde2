#pragma once
// Decoding a picture that came from outside (the appliance, a tool's output, a
// stored conversation) within bounds: the size its header declares is read first
// and a picture declaring more pixels than the bounds allow is refused before any
// pixel is decoded; Qt's allocation limit is set; a PNG's text chunks are taken
// out before the bytes reach Qt, so they are never read (each may inflate to
// megabytes, and there may be thousands). Every view that shows such a picture
// decodes it through here, on a worker thread.

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QSize>

#include <QCoroTask>

class QThread;

namespace qv {

struct ImageBounds {
    // Qt's allocation limit for the decoded image, in MB; the declared size may
    // hold at most this much at four bytes a pixel, whatever size it is decoded to
    // (a progressive JPEG keeps its whole declared size while it decodes).
    int allocationMb = 256;
    // The longest side declared.
    int maxSide = 16384;
};

enum class ImageRefusal {
    none,        // decoded
    unreadable,  // not a picture Qt reads, or its decoding failed
    tooLarge,    // the declared size passes the bounds: nothing was decoded
};

struct DecodedImage {
    QImage image;  // null unless refusal is none
    QSize declared;  // the size the header declares (invalid when it tells none)
    ImageRefusal refusal = ImageRefusal::unreadable;
};

// PNG bytes without their text chunks (tEXt, zTXt, iTXt); any other bytes as they
// are. Cheap: a walk over the chunk headers, and a copy only when there is text.
QByteArray withoutPngText(const QByteArray &bytes);

// The size the picture's header declares, read without decoding its pixels (and
// without reading text chunks); invalid when unknown.
QSize declaredImageSize(const QByteArray &bytes);

// Decodes the picture within the bounds, scaled to `scaledTo` when that is valid
// (decoders that can scale while decoding do so). The kind is read from the bytes.
DecodedImage decodeBounded(const QByteArray &bytes, const ImageBounds &bounds = {}, QSize scaledTo = {});

// The same on a worker thread of the global pool.
QFuture<DecodedImage> decodeBoundedAsync(QByteArray bytes, ImageBounds bounds = {}, QSize scaledTo = {});
QCoro::Task<DecodedImage> decodeBoundedOffThread(QByteArray bytes, ImageBounds bounds = {}, QSize scaledTo = {});

// The thread that ran the latest decodeBounded (a check for tests that a view
// does not decode on the event loop's thread).
QThread *lastImageDecodeThread();

}  // namespace qv
