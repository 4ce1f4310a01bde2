#pragma once
// The stored thumbnail of an attached image: the image decoded and scaled so that
// its longer side is at most a given length, written as a PNG data address. The
// request still carries the full image; only the conversation history keeps the
// thumbnail. The decoding runs on a worker thread so a large image does not hold
// up the window.

#include "chat/chat_ports.h"

#include <QString>

namespace qv {

// The thumbnail of one image data address ("data:<type>;base64,<bytes>", or the
// base64 text alone): unchanged when both sides are at most `longestSide` pixels,
// or when anything fails (bad base64, bytes that are not an image, an image too
// large to decode); else "data:image/png;base64,..." of the scaled image. The
// image's kind is read from its bytes, not from the address's label.
Thumbnail scaledThumbnail(const QString &dataUrl, int longestSide);

class ScaledThumbnails final : public ImageThumbnailer {
public:
    QCoro::Task<Thumbnail> thumbnail(QString dataUrl, int longestSide) override;
};

}  // namespace qv
