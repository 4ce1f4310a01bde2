// Pictures from outside within their bounds: only the formats the client needs are
// decoded (never a container that holds a picture, such as an icon holding a PNG
// with thousands of text chunks), and what the views keep is the picture at the
// size it is drawn, within the window's common budget. Verdicts by the process's
// peak resident memory and by what is drawn. The fixtures are built here, byte by
// byte.

#include "core/conversation.h"
#include "support/png_bytes.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/output_card.h"
#include "ui/run/output_card_parts.h"
#include "ui/widgets/bounded_image.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <vector>

using namespace qv;
using namespace qv::test;
using qv::test::kWaitBoundMs;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// --- memory -------------------------------------------------------------------------

qint64 statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Sets the peak resident size back to the present one (Linux: "5" to clear_refs).
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// The growth of the peak resident size since `baseKb`, in bytes.
qint64 peakGrowth(qint64 baseKb) { return (statusKb("VmHWM:") - baseKb) * 1024; }

// --- fixtures -----------------------------------------------------------------------

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values) out.append(char(v));
    return out;
}

QByteArray le16(quint16 v) { return bytesOf({v & 0xFF, v >> 8}); }
QByteArray le32(quint32 v) { return le16(quint16(v)) + le16(quint16(v >> 16)); }

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray filled(int w, int h, const char *format, QColor colour = QColor(0x25, 0x63, 0xEB))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image, format);
}

// A 16 x 16 PNG with `count` compressed text chunks before its pixels, each
// inflating to `inflated` bytes.
QByteArray pngWithText(int count, int inflated)
{
    return withTextChunks(filled(16, 16, "PNG"), count, inflated);
}

// An icon (type 1) or cursor (type 2) whose one entry is the whole PNG.
QByteArray iconHolding(const QByteArray &png, quint16 type = 1)
{
    QByteArray ico = le16(0) + le16(type) + le16(1);
    ico += bytesOf({16, 16, 0, 0});
    ico += le16(type == 1 ? 1 : 0) + le16(type == 1 ? 32 : 0);  // planes and depth, or the hotspot
    ico += le32(quint32(png.size())) + le32(6 + 16);
    return ico + png;
}

// Writes deflate's bits: fields from their lowest bit, Huffman codes from their highest.
struct BitWriter {
    QByteArray out;
    quint32 acc = 0;
    int bits = 0;
    void field(quint32 value, int n)
    {
        for (int i = 0; i < n; ++i) push((value >> i) & 1);
    }
    void code(quint32 value, int n)
    {
        for (int i = n - 1; i >= 0; --i) push((value >> i) & 1);
    }
    void push(quint32 bit)
    {
        acc |= bit << bits;
        if (++bits == 8) {
            out.append(char(acc));
            acc = 0;
            bits = 0;
        }
    }
    void flush()
    {
        if (bits) out.append(char(acc));
        acc = 0;
        bits = 0;
    }
};

// The zlib stream of `n` zero bytes, made without holding them: one literal, then
// runs of 258 copying the byte before, then literals, in one block of fixed codes.
QByteArray zlibOfZeros(qint64 n)
{
    BitWriter w;
    w.field(1, 1);  // the last block
    w.field(1, 2);  // fixed codes
    const auto zero = [&w] { w.code(0x30, 8); };  // literals 0..143: 8 bits from 00110000
    zero();
    qint64 left = n - 1;
    for (; left >= 258; left -= 258) {
        w.code(0xC5, 8);  // length code 285 (258 bytes), no extra bits
        w.code(0, 5);     // distance code 0: one byte back
    }
    for (; left > 0; --left) zero();
    w.code(0, 7);  // end of block
    w.flush();
    const quint32 adler = (quint32(n % 65521) << 16) | 1u;
    return QByteArray("\x78\x01", 2) + w.out + be32(adler);
}

// A black RGB PNG of side x side pixels (its rows all zeros), a few megabytes at most.
QByteArray blackPng(int side)
{
    QByteArray header = be32(quint32(side)) + be32(quint32(side));
    header += bytesOf({8, 2, 0, 0, 0});
    const qint64 raw = qint64(side) * (1 + 3 * qint64(side));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zlibOfZeros(raw)) +
           pngChunk("IEND", {});
}

// A 1 x 1 GIF: a table of two colours, one pixel of the first.
QByteArray tinyGif()
{
    return QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                      ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                      35);
}

QString address(const QString &label, const QByteArray &bytes)
{
    return QStringLiteral("data:%1;base64,").arg(label) + QString::fromLatin1(bytes.toBase64());
}

ChatMessage userMessage(const QStringList &images)
{
    ChatMessage message;
    message.role = QStringLiteral("user");
    message.content = QStringLiteral("look");
    message.images = images;
    return message;
}

RunCard browserCard(const QByteArray &bytes)
{
    RunCard c;
    c.kind = CardKind::browser;
    c.tool = QStringLiteral("fetch_page");
    c.observation = QStringLiteral("shot ") + address(QStringLiteral("image/png"), bytes);
    c.ok = true;
    return c;
}

QColor pixelOf(QAbstractButton *thumb, QPoint at) { return QColor(thumb->grab().toImage().pixel(at)); }

bool isBlack(QColor c) { return c.red() < 0x10 && c.green() < 0x10 && c.blue() < 0x10; }

// Pixels of the thumbnail that are neither its ground nor black (a placeholder's mark).
int markPixels(QAbstractButton *thumb)
{
    const QImage shot = thumb->grab().toImage();
    const QColor ground = AppTheme::color(AppTheme::qv().fill);
    int count = 0;
    for (int y = 20; y < shot.height() - 20; ++y)
        for (int x = 20; x < shot.width() - 20; ++x) {
            const QColor c(shot.pixel(x, y));
            if (!isBlack(c) && std::abs(c.red() - ground.red()) + std::abs(c.blue() - ground.blue()) > 24) ++count;
        }
    return count;
}

}  // namespace

class TstPictureBounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(resetPeak(), "the peak resident size cannot be set back here"); }

    // A picture of a format the client does not need is not decoded, whatever it
    // holds: an icon or a cursor holding a PNG with a thousand text chunks (the
    // PNG plugin would read them all: a gigabyte), SVG, TIFF and the text formats.
    void otherFormatsAreNotDecoded_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray bomb = pngWithText(1000, 1024 * 1024);
        QVERIFY(bomb.size() < 8 * kMiB);
        QTest::newRow("icon holding a PNG bomb") << iconHolding(bomb);
        QTest::newRow("cursor holding a PNG bomb") << iconHolding(bomb, 2);
        QTest::newRow("svg") << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='90000' height='90000'/>");
        QTest::newRow("tiff") << QByteArray("II*\0\x08\0\0\0", 8) + QByteArray(64, '\0');
        QTest::newRow("ppm") << QByteArray("P6 4000 4000 255\n") + QByteArray(4096, '\x10');
        QTest::newRow("xpm") << QByteArray("/* XPM */\nstatic const char *x[] = {\"2 2 1 1\", \". c #FF0000\", \"..\", \"..\"};\n");
        QTest::newRow("a PNG after other bytes") << QByteArray(16, '\0') + filled(8, 8, "PNG");
    }
    void otherFormatsAreNotDecoded()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(resetPeak());
        const qint64 base = statusKb("VmHWM:");
        QVERIFY(pictureFormat(bytes).isEmpty());
        QVERIFY(!declaredImageSize(bytes).isValid());
        const DecodedImage d = decodeBounded(bytes);
        QCOMPARE(d.refusal, ImageRefusal::unreadable);
        QVERIFY(d.image.isNull());
        PictureBudget budget;
        const DecodedImage held = budget.decodeNow(bytes, PictureAsk{});
        QCOMPARE(held.refusal, ImageRefusal::unreadable);
        QCOMPARE(budget.held(), 0);
        QVERIFY(decodeCardImage(bytes).isNull());
        QVERIFY(imageOfDataUrl(address(QStringLiteral("image/png"), bytes)).isNull());
        QVERIFY2(peakGrowth(base) < 64 * kMiB, qPrintable(QString::number(peakGrowth(base) / kMiB) + " MiB"));
    }

    // The icon is a real one: Qt on its own reads the PNG inside it (with its text).
    void theIconFixtureIsWhatQtReads()
    {
        QByteArray ico = iconHolding(pngWithText(3, 1024));
        QBuffer buffer(&ico);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        if (!QImageReader::supportedImageFormats().contains("ico")) QSKIP("no icon plugin here");
        QCOMPARE(reader.format(), QByteArray("ico"));
        QCOMPARE(reader.read().size(), QSize(16, 16));
    }

    // Eight icon bombs as message pictures and eight as cards' pictures, all on the
    // workers at once: nothing is decoded and the memory stays where it was.
    void iconBombsInTheViewsStayBounded()
    {
        const QByteArray ico = iconHolding(pngWithText(1000, 1024 * 1024));
        test::VirtualClock clock;
        PictureBudget budget;
        QWidget window;
        QVERIFY(resetPeak());
        const qint64 base = statusKb("VmHWM:");
        std::vector<std::unique_ptr<OutputCard>> cards;
        std::vector<std::unique_ptr<MessageBubble>> bubbles;
        std::vector<std::unique_ptr<QSignalSpy>> decoded;  // made before the loop runs: the results come through it
        for (int i = 0; i < 8; ++i) {
            bubbles.push_back(std::make_unique<MessageBubble>(clock, userMessage({address("image/png", ico)}), BubbleLinkTap{},
                                                              ImagePreview{}, &window, &budget));
            cards.push_back(std::make_unique<OutputCard>(browserCard(ico), &window, &budget));
            if (!cards.back()->isOpen()) cards.back()->toggle();
            QVERIFY(cards.back()->imageView());
            decoded.push_back(std::make_unique<QSignalSpy>(cards.back()->imageView(), &CardImage::decoded));
        }
        for (int i = 0; i < 8; ++i) QTRY_COMPARE_WITH_TIMEOUT(decoded[i]->count(), 1, kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, kWaitBoundMs);
        QVERIFY2(peakGrowth(base) < 128 * kMiB, qPrintable(QString::number(peakGrowth(base) / kMiB) + " MiB"));
        for (auto &card : cards) {
            QVERIFY(card->imageView()->image().isNull());
            QCOMPARE(card->imageView()->heightForWidth(300), 0);
        }
        QCOMPARE(budget.peakHeld(), 0);
        // The message pictures show their ground only.
        for (auto &bubble : bubbles) QCOMPARE(markPixels(bubble->thumbnails().first()), 0);
    }

    // The formats the client takes are named by their own signature, whatever a
    // data address says, and decoded by that decoder alone.
    void neededFormatsAreDecoded_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("png") << filled(30, 20, "PNG") << QByteArray("png") << QSize(30, 20);
        QTest::newRow("jpeg") << filled(30, 20, "JPEG") << QByteArray("jpeg") << QSize(30, 20);
        QTest::newRow("bmp") << filled(30, 20, "BMP") << QByteArray("bmp") << QSize(30, 20);
        QTest::newRow("gif") << tinyGif() << QByteArray("gif") << QSize(1, 1);
        QTest::newRow("a built black png") << blackPng(64) << QByteArray("png") << QSize(64, 64);
    }
    void neededFormatsAreDecoded()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, format);
        QFETCH(QSize, size);
        QCOMPARE(pictureFormat(bytes), format);
        QCOMPARE(declaredImageSize(bytes), size);
        const DecodedImage d = decodeBounded(bytes);
        QCOMPARE(d.refusal, ImageRefusal::none);
        QCOMPARE(d.image.size(), size);
        // Labelled as another kind, the same.
        QCOMPARE(imageOfDataUrl(address(QStringLiteral("image/webp"), bytes)).size(), size);
    }

    // Sixteen pictures of 8192 x 8192 (each within the bounds) as message pictures of
    // one thread, which hands its bubbles the window's budget: each is kept at the 150 pixels it is drawn at, a few are decoded
    // at a time, and the preview opened on one keeps it at most at twice the screen.
    void largePicturesAreKeptAtTheSizeTheyAreDrawn()
    {
        const QByteArray big = blackPng(8192);
        QVERIFY(big.size() < 8 * kMiB);
        const QString url = address(QStringLiteral("image/png"), big);
        test::VirtualClock clock;
        PictureBudget budget;
        QWidget window;
        window.resize(900, 700);
        QVERIFY(resetPeak());
        const qint64 base = statusKb("VmHWM:");
        std::vector<std::unique_ptr<MessageBubble>> bubbles;
        for (int i = 0; i < 16; ++i)
            bubbles.push_back(std::make_unique<MessageBubble>(clock, userMessage({url}), BubbleLinkTap{}, ImagePreview{},
                                                              &window, &budget));
        QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, kWaitBoundMs);
        const qint64 drawn = qint64(MessageBubble::kThumbSize) * MessageBubble::kThumbSize * 4;
        for (auto &bubble : bubbles)
            QTRY_VERIFY_WITH_TIMEOUT(isBlack(pixelOf(bubble->thumbnails().first(), {75, 75})), kWaitBoundMs);
        QCOMPARE(budget.held(), 16 * drawn);
        QVERIFY(budget.peakHeld() <= budget.limit());
        // A PNG is scaled row by row as it decodes: not one of them is held at full
        // size (256 MiB), not even for a moment; sixteen kept so would be 4 GiB.
        QVERIFY2(peakGrowth(base) < 200 * kMiB, qPrintable(QString::number(peakGrowth(base) / kMiB) + " MiB"));

        // Opened large: the click-to-view still shows the picture, kept at most at
        // twice the screen's size.
        auto *preview = new ImagePreviewDialog(url, &window, &budget);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->image().isNull(), kWaitBoundMs);
        const QSize screen = window.screen()->size() * window.screen()->devicePixelRatio() * 2;
        QVERIFY(preview->image().width() <= screen.width() && preview->image().height() <= screen.height());
        QVERIFY(preview->image().width() >= std::min(screen.width(), screen.height()) - 1);
        QVERIFY(isBlack(QColor(preview->image().pixel(10, 10))));
        delete preview;
        // What the views held goes back to the budget with them.
        bubbles.clear();
        QCOMPARE(budget.held(), 0);

        // The thread hands the window's budget to the bubbles it makes.
        ChatThread thread(clock, {}, &window, &budget);
        thread.resize(900, 700);
        ThreadInputs inputs;
        inputs.chatId = QStringLiteral("c1");
        inputs.messages.append(userMessage({url}));
        thread.setInputs(inputs);
        thread.flush();
        QCOMPARE(thread.findChildren<MessageBubble *>().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(budget.held(), drawn, kWaitBoundMs);
    }

    // When the window's pictures hold their budget, a picture comes in a smaller form
    // while one of kSmallestSide fits, and else not at all; what goes gives back.
    void aSpentBudgetGivesSmallerFormsThenNone()
    {
        const QByteArray png = filled(400, 400, "PNG");
        PictureBudget budget(200 * 200 * 4 + 100 * 100 * 4);
        PictureAsk ask;
        ask.drawn = QSize(200, 200);
        DecodedImage first = budget.decodeNow(png, ask);
        QCOMPARE(first.image.size(), QSize(200, 200));
        DecodedImage second = budget.decodeNow(png, ask);
        QCOMPARE(second.refusal, ImageRefusal::none);
        QCOMPARE(second.image.size(), QSize(100, 100));
        const DecodedImage third = budget.decodeNow(png, ask);
        QCOMPARE(third.refusal, ImageRefusal::overBudget);
        QVERIFY(third.image.isNull());
        QCOMPARE(budget.held(), budget.limit());
        first = DecodedImage{};
        QCOMPARE(budget.held(), 100 * 100 * 4);
        QCOMPARE(budget.decodeNow(png, ask).image.size(), QSize(200, 200));
        QCOMPARE(budget.held(), 100 * 100 * 4);  // the one just made went with its record
        QVERIFY(budget.peakHeld() <= budget.limit());
        // Never larger than it declares.
        ask.drawn = QSize(2000, 2000);
        second = DecodedImage{};
        QCOMPARE(budget.decodeNow(filled(40, 30, "PNG"), ask).image.size(), QSize(40, 30));
    }

    // In the views: with room for one message picture, the others show the
    // placeholder's mark; a card shows its placeholder box.
    void aSpentBudgetShowsPlaceholders()
    {
        test::VirtualClock clock;
        const qint64 drawn = qint64(MessageBubble::kThumbSize) * MessageBubble::kThumbSize * 4;
        PictureBudget budget(drawn, 1);
        QWidget window;
        const QString url = address(QStringLiteral("image/png"), blackPng(600));
        MessageBubble bubble(clock, userMessage({url, url, url}), {}, {}, &window, &budget);
        QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, kWaitBoundMs);
        QCOMPARE(bubble.thumbnails().size(), 3);
        int pictures = 0;
        int placeholders = 0;
        for (QAbstractButton *thumb : bubble.thumbnails()) {
            QTRY_VERIFY_WITH_TIMEOUT(isBlack(pixelOf(thumb, {75, 75})) || markPixels(thumb) > 0, kWaitBoundMs);
            if (isBlack(pixelOf(thumb, {75, 75}))) ++pictures;
            else ++placeholders;
        }
        QCOMPARE(pictures, 1);
        QCOMPARE(placeholders, 2);
        QCOMPARE(budget.held(), drawn);

        OutputCard card(browserCard(blackPng(600)), &window, &budget);
        if (!card.isOpen()) card.toggle();
        QVERIFY(card.imageView());
        QSignalSpy decoded(card.imageView(), &CardImage::decoded);
        QVERIFY(decoded.wait(kWaitBoundMs));
        QVERIFY(card.imageView()->image().isNull());
        QVERIFY(card.imageView()->showsPlaceholder());
        QVERIFY(card.imageView()->heightForWidth(400) > 0);
    }
};

QTEST_MAIN(TstPictureBounds)
#include "tst_picture_bounds.moc"
