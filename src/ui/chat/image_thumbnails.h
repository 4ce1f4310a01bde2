#pragma once
// The stored thumbnail of an attached image: the image decoded and scaled so that
// its longer side is at most a given length, written as a PNG data address. The
// request still carries the full image; only the conversation history keeps the
// thumbnail. The decoding runs on the window's picture workers, within the
// window's picture budget, so a large image does not hold up the window and its
// decoder's memory is counted with the window's pictures.

#include "chat/chat_ports.h"
#include "ui/widgets/bounded_image.h"

#include <QString>

#include <memory>

namespace qv {

// The thumbnail of one image data address ("data:<type>;base64,<bytes>", or the
// base64 text alone): unchanged when both sides are at most `longestSide` pixels,
// or when anything fails (bad base64, bytes that are not an image, an image too
// large to decode, or more than the budget has room for); else
// "data:image/png;base64,..." of the scaled image. The image's kind is read from
// its bytes, not from the address's label. `decode` is a budget's decoder.
Thumbnail scaledThumbnail(const QString &dataUrl, int longestSide, const PictureBudget::Decoder &decode);

// Whether the bytes decode as a picture, decoded on the budget's workers at a
// thumbnail's size. A picture refused for its size or for want of budget is not
// known to be unreadable and counts as readable; so does one whose work the
// budget dropped (it went first).
QCoro::Task<bool> pictureDecodes(std::shared_ptr<PictureBudget> pictures, QByteArray bytes);

class ScaledThumbnails final : public ImageThumbnailer {
public:
    // Decodes through `pictures` (the window's budget); empty: a budget of its own.
    explicit ScaledThumbnails(std::shared_ptr<PictureBudget> pictures = {});
    QCoro::Task<Thumbnail> thumbnail(QString dataUrl, int longestSide) override;

private:
    std::shared_ptr<PictureBudget> m_pictures;
};

}  // namespace qv
