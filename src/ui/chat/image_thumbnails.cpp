#include "ui/chat/image_thumbnails.h"

#include "ui/widgets/bounded_image.h"

#include <QBuffer>
#include <QFuture>
#include <QImage>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace qv {

namespace {

Thumbnail same(const QString &dataUrl) { return Thumbnail{Thumbnail::Outcome::same, dataUrl}; }

// The other side of a scaled image: follows the aspect ratio, at least one pixel.
int following(qint64 side, qint64 longer, int target)
{
    return int(std::max<qint64>(1, (side * target + longer / 2) / longer));
}

}  // namespace

Thumbnail scaledThumbnail(const QString &dataUrl, int longestSide)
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

    // Decoders that can scale while decoding (JPEG) do so.
    const DecodedImage scaled = decodeBounded(bytes, ImageBounds{}, target);
    if (scaled.refusal != ImageRefusal::none) return same(dataUrl);
    const QImage &image = scaled.image;

    QByteArray png;
    QBuffer sink(&png);
    sink.open(QIODevice::WriteOnly);
    if (!image.save(&sink, "PNG") || png.isEmpty()) return same(dataUrl);
    return Thumbnail{Thumbnail::Outcome::scaled,
                     QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64())};
}

QCoro::Task<Thumbnail> ScaledThumbnails::thumbnail(QString dataUrl, int longestSide)
{
    auto promise = std::make_shared<QPromise<Thumbnail>>();
    QFuture<Thumbnail> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, dataUrl, longestSide] {
        promise->addResult(scaledThumbnail(dataUrl, longestSide));
        promise->finish();
    });
    co_return co_await future;
}

}  // namespace qv
