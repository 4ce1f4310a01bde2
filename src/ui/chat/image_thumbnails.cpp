#include "ui/chat/image_thumbnails.h"

#include <QBuffer>
#include <QFuture>
#include <QImage>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <optional>

namespace qv {

namespace {

Thumbnail same(const QString &dataUrl) { return Thumbnail{Thumbnail::Outcome::same, dataUrl}; }

// The other side of a scaled image: follows the aspect ratio, at least one pixel.
int following(qint64 side, qint64 longer, int target)
{
    return int(std::max<qint64>(1, (side * target + longer / 2) / longer));
}

}  // namespace

Thumbnail scaledThumbnail(const QString &dataUrl, int longestSide, const PictureBudget::Decoder &decode)
{
    if (longestSide <= 0) return same(dataUrl);
    const qsizetype comma = dataUrl.indexOf(QLatin1Char(','));
    const QString payload = comma < 0 ? dataUrl : dataUrl.mid(comma + 1);
    const auto decoded =
        QByteArray::fromBase64Encoding(payload.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) return same(dataUrl);
    const QByteArray &bytes = decoded.decoded;

    // The kind comes from the bytes: a label that says JPEG over PNG bytes is still a PNG.
    // The declared size is checked before anything is decoded.
    // Every format decoded tells its size in its header; anything else stays as it came.
    const QSize size = declaredImageSize(bytes);
    if (!size.isValid() || size.isEmpty()) return same(dataUrl);
    if (size.width() <= longestSide && size.height() <= longestSide) return same(dataUrl);

    QSize target;
    if (size.height() > size.width())
        target = QSize(following(size.width(), size.height(), longestSide), longestSide);
    else
        target = QSize(longestSide, following(size.height(), size.width(), longestSide));

    // Decoders that can scale while decoding (JPEG) do so. The picture is made at
    // this size or not at all.
    PictureAsk ask;
    ask.drawn = target;
    ask.mode = Qt::IgnoreAspectRatio;
    ask.smallerForms = false;
    const DecodedImage scaled = decode(bytes, ask);
    if (scaled.refusal != ImageRefusal::none || scaled.image.size() != target) return same(dataUrl);
    const QImage &image = scaled.image;

    QByteArray png;
    QBuffer sink(&png);
    sink.open(QIODevice::WriteOnly);
    if (!image.save(&sink, "PNG") || png.isEmpty()) return same(dataUrl);
    return Thumbnail{Thumbnail::Outcome::scaled,
                     QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64())};
}

QCoro::Task<bool> pictureDecodes(std::shared_ptr<PictureBudget> pictures, QByteArray bytes)
{
    auto unreadable = std::make_shared<bool>(false);
    // Only the work holds the promise: dropped, it ends the future unfinished.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    pictures->run([promise = std::move(promise), unreadable, bytes](const PictureBudget::Decoder &decode) {
        PictureAsk ask;
        ask.drawn = QSize(108, 108);
        ask.mode = Qt::KeepAspectRatioByExpanding;
        *unreadable = decode(bytes, ask).refusal == ImageRefusal::unreadable;
        promise->finish();
    });
    co_await future;
    co_return !*unreadable;
}

ScaledThumbnails::ScaledThumbnails(std::shared_ptr<PictureBudget> pictures)
    : m_pictures(pictures ? std::move(pictures) : std::make_shared<PictureBudget>())
{
}

QCoro::Task<Thumbnail> ScaledThumbnails::thumbnail(QString dataUrl, int longestSide)
{
    // The result comes through `made`: work the budget drops (it went first) leaves
    // it empty, and the address stays as it came.
    auto made = std::make_shared<std::optional<Thumbnail>>();
    // Only the work holds the promise: dropped, it ends the future unfinished.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    std::shared_ptr<PictureBudget> pictures = m_pictures;
    pictures->run([promise = std::move(promise), made, dataUrl, longestSide](const PictureBudget::Decoder &decode) {
        *made = scaledThumbnail(dataUrl, longestSide, decode);
        promise->finish();
    });
    co_await future;
    co_return made->value_or(same(dataUrl));
}

}  // namespace qv
