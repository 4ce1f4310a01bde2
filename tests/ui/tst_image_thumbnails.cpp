// Stored thumbnails of attached images, made from real encoded images.

#include "ui/chat/image_thumbnails.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace qv;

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
};

QTEST_MAIN(TstImageThumbnails)
#include "tst_image_thumbnails.moc"
