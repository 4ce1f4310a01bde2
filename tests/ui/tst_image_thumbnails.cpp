// Stored thumbnails of attached images, made from real encoded images.

#include "core/conversation.h"
#include "support/png_bytes.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "ui/chat/image_thumbnails.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/output_card.h"
#include "ui/widgets/bounded_image.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

using namespace qv;
using namespace qv::test;
using qv::test::kWaitBoundMs;

namespace {

QByteArray encoded(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    // Two halves of different colours, so a scaled copy is not a plain fill.
    image.fill(QColor(0x25, 0x63, 0xEB));
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(0xFC, 0xA5, 0xA5));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QString address(const QString &label, const QByteArray &bytes)
{
    return QStringLiteral("data:%1;base64,").arg(label) + QString::fromLatin1(bytes.toBase64());
}

// The image a PNG data address holds, with its kind as read from the bytes.
QImage decodedPng(const QString &dataUrl, QByteArray *format)
{
    const QString prefix = QStringLiteral("data:image/png;base64,");
    if (!dataUrl.startsWith(prefix)) return {};
    QByteArray bytes = QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    *format = reader.format();
    return reader.read();
}

// A small PNG with `count` compressed text chunks before its pixels, each
// inflating to `inflated` bytes.
QByteArray pngWithTextChunks(int count, int inflated)
{
    return withTextChunks(encoded(16, 16, "PNG"), count, inflated);
}

// A PNG whose header declares another size than its pixels have.
QByteArray pngDeclaring(int width, int height)
{
    QByteArray png = encoded(16, 16, "PNG");
    png.replace(16, 8, be32(quint32(width)) + be32(quint32(height)));
    png.replace(29, 4, be32(crc32Of(QByteArrayView(png).sliced(12, 17))));
    return png;
}

// A small progressive JPEG whose frame header declares another size.
QByteArray progressiveJpegDeclaring(int width, int height)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    const qsizetype sof = jpeg.indexOf("\xFF\xC2");
    if (sof < 0) return {};
    // Marker (2), length (2), precision (1), height (2), width (2).
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width);
    return jpeg;
}

}  // namespace

class TstImageThumbnails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Larger images become PNGs whose longer side is 768, the other side following
    // the aspect ratio; the address's label does not decide the kind.
    void largeImagesAreScaledToPng_data()
    {
        QTest::addColumn<QString>("dataUrl");
        QTest::addColumn<QSize>("expected");
        QTest::addColumn<int>("slack");  // pixels the rounding of the other side may differ by
        QTest::newRow("tall png") << address("image/png", encoded(600, 2000, "PNG")) << QSize(230, 768) << 1;
        QTest::newRow("one pixel too wide") << address("image/png", encoded(769, 768, "PNG")) << QSize(768, 767) << 1;
        QTest::newRow("square") << address("image/png", encoded(1000, 1000, "PNG")) << QSize(768, 768) << 0;
        QTest::newRow("wide jpeg") << address("image/jpeg", encoded(1600, 1200, "JPEG")) << QSize(768, 576) << 0;
        QTest::newRow("jpeg label on png bytes")
            << address("image/jpeg", encoded(2000, 1000, "PNG")) << QSize(768, 384) << 0;
        QTest::newRow("no comma: the base64 alone")
            << QString::fromLatin1(encoded(900, 300, "PNG").toBase64()) << QSize(768, 256) << 0;
        QTest::newRow("a thin strip keeps a pixel") << address("image/png", encoded(4000, 2, "PNG")) << QSize(768, 1)
                                                    << 0;
    }
    void largeImagesAreScaledToPng()
    {
        QFETCH(QString, dataUrl);
        QFETCH(QSize, expected);
        QFETCH(int, slack);
        const Thumbnail t = QCoro::waitFor(ScaledThumbnails().thumbnail(dataUrl, 768));
        QCOMPARE(t.outcome, Thumbnail::Outcome::scaled);
        QByteArray format;
        const QImage image = decodedPng(t.dataUrl, &format);
        QVERIFY2(!image.isNull(), qPrintable(t.dataUrl.left(40)));
        QCOMPARE(format, QByteArray("png"));
        QVERIFY2(std::abs(image.width() - expected.width()) <= slack &&
                     std::abs(image.height() - expected.height()) <= slack,
                 qPrintable(QStringLiteral("%1 x %2").arg(image.width()).arg(image.height())));
        QVERIFY(std::max(image.width(), image.height()) == 768);
        // The picture is scaled, not cropped: the top half keeps its colour, the bottom its own.
        if (image.height() >= 4) {
            QVERIFY(QColor(image.pixel(image.width() / 2, 0)).red() > 0xE0);
            QVERIFY(QColor(image.pixel(image.width() / 2, image.height() - 1)).blue() > 0xD0);
        }
    }

    // Images no larger than 768 on both sides, and anything that cannot be read,
    // are kept exactly as they came.
    void otherAddressesStayAsTheyCame_data()
    {
        QTest::addColumn<QString>("dataUrl");
        QTest::newRow("exactly 768") << address("image/png", encoded(768, 768, "PNG"));
        QTest::newRow("small jpeg") << address("image/jpeg", encoded(500, 300, "JPEG"));
        QTest::newRow("tall but narrow enough") << address("image/png", encoded(10, 768, "PNG"));
        QTest::newRow("not an image") << address("image/png", QByteArray("plain text, no picture in it").repeated(50));
        QTest::newRow("cut png") << address("image/png", encoded(2000, 2000, "PNG").left(60));
        QTest::newRow("not base64") << QStringLiteral("data:image/png;base64,@@@###");
        QTest::newRow("empty payload") << QStringLiteral("data:image/png;base64,");
        QTest::newRow("empty") << QString();
    }
    void otherAddressesStayAsTheyCame()
    {
        QFETCH(QString, dataUrl);
        const Thumbnail t = QCoro::waitFor(ScaledThumbnails().thumbnail(dataUrl, 768));
        QCOMPARE(t.outcome, Thumbnail::Outcome::same);
        QCOMPARE(t.dataUrl, dataUrl);
    }
    // A picture from outside declaring more than the bounds is refused on its
    // header, before any pixel is decoded, by every view that shows one.
    void declaredSizeIsCheckedFirst_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<bool>("refused");
        QTest::newRow("progressive jpeg of 30000 x 30000") << progressiveJpegDeclaring(30000, 30000) << QSize(30000, 30000) << true;
        QTest::newRow("png of 20000 x 20000") << pngDeclaring(20000, 20000) << QSize(20000, 20000) << true;
        QTest::newRow("a side too long") << pngDeclaring(20000, 2) << QSize(20000, 2) << true;
        QTest::newRow("within the bounds") << encoded(900, 300, "PNG") << QSize(900, 300) << false;
    }
    void declaredSizeIsCheckedFirst()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, declared);
        QFETCH(bool, refused);
        QVERIFY(!bytes.isEmpty());
        const DecodedImage d = decodeBounded(bytes);
        QCOMPARE(d.declared, declared);
        QCOMPARE(d.refusal, refused ? ImageRefusal::tooLarge : ImageRefusal::none);
        QCOMPARE(d.image.isNull(), refused);
        const QString url = address("image/jpeg", bytes);
        QCOMPARE(imageOfDataUrl(url).isNull(), refused);
        const Thumbnail t = QCoro::waitFor(ScaledThumbnails().thumbnail(url, 768));
        QCOMPARE(t.outcome, refused ? Thumbnail::Outcome::same : Thumbnail::Outcome::scaled);
        if (refused) QVERIFY(decodeCardImage(bytes).isNull());
    }

    // A PNG's text chunks (each may inflate to megabytes, and there may be
    // thousands) are never read: the picture is decoded without them.
    void pngTextIsNeverRead()
    {
        const QByteArray png = pngWithTextChunks(300, 4096);
        {
            // Qt on its own reads every one of them.
            QByteArray copy = png;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            QCOMPARE(QImageReader(&buffer).read().textKeys().size(), 300);
        }
        const DecodedImage d = decodeBounded(png);
        QCOMPARE(d.refusal, ImageRefusal::none);
        QCOMPARE(d.image.size(), QSize(16, 16));
        QVERIFY(d.image.textKeys().isEmpty());
        const QImage card = decodeCardImage(png);
        QVERIFY(!card.isNull());
        QVERIFY(card.textKeys().isEmpty());
        const QImage message = imageOfDataUrl(address("image/png", png));
        QVERIFY(!message.isNull());
        QVERIFY(message.textKeys().isEmpty());
        // What is left is the picture as it was written, and other bytes pass as they are.
        QCOMPARE(withoutPngText(png), encoded(16, 16, "PNG"));
        const QByteArray jpeg = encoded(20, 20, "JPEG");
        QCOMPARE(withoutPngText(jpeg), jpeg);
    }
    // Whether an attached picture decodes: one cut short does not (Qt's decoder
    // gives up on it), nor bytes of no picture format; a whole one does.
    void picturesThatDecode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        const QByteArray png = encoded(200, 120, "PNG");
        QTest::newRow("a whole PNG") << png << true;
        QTest::newRow("a PNG cut short") << png.left(png.size() / 2) << false;
        QTest::newRow("a PNG cut in its header") << png.left(20) << false;
        QTest::newRow("a JPEG") << encoded(200, 120, "JPEG") << true;
        QTest::newRow("no picture") << QByteArray("just some text") << false;
    }
    void picturesThatDecode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        auto pictures = std::make_shared<PictureBudget>();
        QCOMPARE(QCoro::waitFor(pictureDecodes(pictures, bytes)), decodes);
    }

    // A sent message's pictures stand at the end of the line in the order they were
    // attached (the composer's), in either direction.
    void messagePicturesKeepTheirOrder_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    void messagePicturesKeepTheirOrder()
    {
        QFETCH(Qt::LayoutDirection, direction);
        test::VirtualClock clock;
        ChatMessage message;
        message.role = QStringLiteral("user");
        message.content = QStringLiteral("three");
        for (int i = 0; i < 3; ++i) message.images = message.images.value_or(QStringList()) << address("image/png", encoded(20 + i, 20, "PNG"));
        QWidget host;
        host.setLayoutDirection(direction);
        MessageBubble bubble(clock, message, {}, {}, &host);
        host.resize(800, 400);
        bubble.resize(800, bubble.heightForWidth(800));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QList<QAbstractButton *> thumbs = bubble.thumbnails();
        QCOMPARE(thumbs.size(), 3);
        QList<int> starts;  // each picture's start edge, measured from the line's start
        for (QAbstractButton *t : thumbs) {
            const QRect r(t->mapTo(&bubble, QPoint()), t->size());
            starts << (direction == Qt::LeftToRight ? r.left() : bubble.width() - 1 - r.right());
        }
        QVERIFY2(starts.at(0) < starts.at(1) && starts.at(1) < starts.at(2), "not in the order attached");
        // The last one ends at the line's end.
        const QRect last(thumbs.last()->mapTo(&bubble, QPoint()), thumbs.last()->size());
        QVERIFY(direction == Qt::LeftToRight ? last.right() > bubble.width() - 20 : last.left() < 20);
    }

    // A message's pictures are decoded on a worker and show once they are in.
    void messagePicturesAreDecodedOffTheWindowThread()
    {
        test::VirtualClock clock;
        ChatMessage message;
        message.role = QStringLiteral("user");
        message.images = QStringList{address("image/png", encoded(300, 300, "PNG"))};
        MessageBubble bubble(clock, message, {}, {});
        QCOMPARE(bubble.thumbnails().size(), 1);
        QAbstractButton *thumb = bubble.thumbnails().first();
        // The lower half of the picture is blue; the ground before it is grey.
        const auto blueAt = [thumb] {
            const QColor c(thumb->grab().toImage().pixel(75, 120));
            return c.red() < 0x40 && c.blue() > 0xD0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(blueAt(), kWaitBoundMs);
        QVERIFY(lastImageDecodeThread());
        QVERIFY(lastImageDecodeThread() != QThread::currentThread());
    }
};

QTEST_MAIN(TstImageThumbnails)
#include "tst_image_thumbnails.moc"
