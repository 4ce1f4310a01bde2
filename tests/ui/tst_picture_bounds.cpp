// Pictures from outside within their bounds: only the formats the client needs are
// decoded (never a container that holds a picture, such as an icon holding a PNG
// with thousands of text chunks), and what the views keep is the picture at the
// size it is drawn, within the window's common budget, which also counts what
// each decoder holds while it runs (a progressive JPEG's coefficients, a full-size
// picture made before scaling). Verdicts by what is drawn, by what the budget was
// charged against what the decoder needs, and by the process's peak resident
// memory with a wide margin. The fixtures are built here, byte by byte.

#include "core/conversation.h"
#include "support/png_bytes.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/image_thumbnails.h"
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

#include <qcoro/qcorotask.h>

#include <initializer_list>
#include <limits>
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

QByteArray be16(quint16 v) { return bytesOf({v >> 8, v & 0xFF}); }

// A JPEG segment: its marker and its length-prefixed data.
QByteArray jpegSegment(int marker, const QByteArray &data)
{
    return bytesOf({0xFF, marker}) + be16(quint16(data.size() + 2)) + data;
}

// The tables of the black JPEGs below: quantisation table 0 (all ones), and
// Huffman tables 0 of one one-bit code "0" each: a DC difference of zero, and for
// AC the end of the block.
QByteArray jpegTables(bool ac)
{
    QByteArray out = jpegSegment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\x01'));
    const QByteArray oneCode = bytesOf({1}) + QByteArray(15, '\0') + QByteArray(1, '\0');
    out += jpegSegment(0xC4, QByteArray(1, '\x00') + oneCode);
    if (ac) out += jpegSegment(0xC4, QByteArray(1, '\x10') + oneCode);
    return out;
}

QByteArray jpegFrameHeader(int marker, int width, int height, int components)
{
    QByteArray sof = bytesOf({8}) + be16(quint16(height)) + be16(quint16(width)) + bytesOf({components});
    for (int i = 0; i < components; ++i) sof += bytesOf({i + 1, 0x11, 0});
    return jpegSegment(marker, sof);
}

qint64 blocksOf(int width, int height) { return qint64((width + 7) / 8) * ((height + 7) / 8); }

// A black progressive JPEG (SOF2) with `components` colours (4: CMYK), each sampled
// 1 x 1: one DC scan of every colour, each block the one bit of a zero difference;
// the AC scans never come. Its decoder keeps width x height x components x 2 bytes
// of coefficients while it decodes, whatever size is asked; the file holds an
// eighth of a byte a block.
QByteArray progressiveJpeg(int width, int height, int components)
{
    QByteArray out("\xFF\xD8", 2);
    out += jpegTables(false);
    out += jpegFrameHeader(0xC2, width, height, components);
    QByteArray sos = bytesOf({components});
    for (int i = 0; i < components; ++i) sos += bytesOf({i + 1, 0x00});
    out += jpegSegment(0xDA, sos + bytesOf({0, 0, 0}));
    out += QByteArray((blocksOf(width, height) * components + 7) / 8, '\0');
    return out + QByteArray("\xFF\xD9", 2);
}

// A black sequential JPEG (SOF0, as a baseline one) whose colours each come in a
// scan of their own: the decoder keeps every coefficient for it too.
QByteArray scanPerColourJpeg(int width, int height, int components)
{
    QByteArray out("\xFF\xD8", 2);
    out += jpegTables(true);
    out += jpegFrameHeader(0xC0, width, height, components);
    for (int i = 0; i < components; ++i) {
        out += jpegSegment(0xDA, bytesOf({1, i + 1, 0x00, 0, 63, 0}));
        out += QByteArray((blocksOf(width, height) * 2 + 7) / 8, '\0');  // two bits a block: zero DC, end of block
    }
    return out + QByteArray("\xFF\xD9", 2);
}

// A black palette PNG (one byte a pixel) of side x side: its decoder makes the
// full-size picture and scales it through a 32-bit copy.
QByteArray blackPalettePng(int side)
{
    QByteArray header = be32(quint32(side)) + be32(quint32(side));
    header += bytesOf({8, 3, 0, 0, 0});
    const qint64 raw = qint64(side) * (1 + qint64(side));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("PLTE", QByteArray(3, '\0')) +
           pngChunk("IDAT", zlibOfZeros(raw)) + pngChunk("IEND", {});
}

// A 16-bit RGB PNG, as Qt writes one.
QByteArray deepPng(int w, int h)
{
    QImage image(w, h, QImage::Format_RGBX64);
    image.fill(QColor(0x25, 0x63, 0xEB));
    return encoded(image, "PNG");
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

// The JPEGs built here hold zero coefficients: every colour at its middle value,
// which the CMYK ones show as this grey.
constexpr int kCmykGrey = 128 * 128 / 255;
bool isLevel(QColor c, int level)
{
    return std::abs(c.red() - level) < 12 && std::abs(c.green() - level) < 12 && std::abs(c.blue() - level) < 12;
}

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
        // Sixteen decodes of this size are many seconds of work on a busy machine.
        QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, 4 * kWaitBoundMs);
        const qint64 drawn = qint64(MessageBubble::kThumbSize) * MessageBubble::kThumbSize * 4;
        for (auto &bubble : bubbles)
            QTRY_VERIFY_WITH_TIMEOUT(isBlack(pixelOf(bubble->thumbnails().first(), {75, 75})), kWaitBoundMs);
        QCOMPARE(budget.held(), 16 * drawn);
        // The budget was charged for what is drawn and nothing else: a PNG of this
        // kind is scaled row by row, so its decoder holds no full-size picture.
        QCOMPARE(budget.peakHeld(), 16 * drawn);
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
        // At most the two forms drawn were held at one time.
        QCOMPARE(budget.peakHeld(), 200 * 200 * 4 + 100 * 100 * 4);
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
    // What a decoder holds is read from the header and counted: a JPEG decoded in
    // more than one scan (progressive, or a scan per colour) keeps two bytes a
    // pixel of each colour, whatever size is asked; a decoder that cannot scale as
    // it reads makes the full-size picture first. Figures here come from how each
    // fixture was built, not from the client's reading of it.
    void aDecodersOwnMemoryIsReadFromTheHeader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<QSize>("at");
        QTest::addColumn<qint64>("least");
        QTest::addColumn<qint64>("most");
        const QSize thumb(150, 150);
        const qint64 any = std::numeric_limits<qint64>::max();
        QTest::newRow("progressive CMYK 8192 x 8192") << progressiveJpeg(8192, 8192, 4) << QSize(8192, 8192) << thumb
                                                      << 8192LL * 8192 * 4 * 2 << any;
        QTest::newRow("progressive CMYK 16384 x 4096") << progressiveJpeg(16384, 4096, 4) << QSize(16384, 4096)
                                                       << QSize(150, 37) << 16384LL * 4096 * 4 * 2 << any;
        QTest::newRow("progressive grey, at its own size") << progressiveJpeg(1000, 600, 1) << QSize(1000, 600)
                                                           << QSize(1000, 600) << 1000LL * 600 * 2 << any;
        QTest::newRow("a scan per colour") << scanPerColourJpeg(1024, 1024, 3) << QSize(1024, 1024) << thumb
                                           << 1024LL * 1024 * 3 * 2 << any;
        // One scan of every colour is decoded row by row: no coefficients, only the
        // picture at an eighth of its sides before it is scaled.
        QTest::newRow("baseline, one scan") << filled(2048, 2048, "JPEG") << QSize(2048, 2048) << thumb << 0LL
                                            << 256LL * 256 * 5;
        QTest::newRow("palette png") << blackPalettePng(4096) << QSize(4096, 4096) << thumb
                                     << 4096LL * 4096 * (1 + 4) << any;
        QTest::newRow("16-bit png") << deepPng(600, 400) << QSize(600, 400) << thumb << 600LL * 400 * 8 << any;
        QTest::newRow("colour png, scaled as it is read") << blackPng(8192) << QSize(8192, 8192) << thumb << 0LL << 0LL;
        QTest::newRow("bmp") << filled(800, 600, "BMP") << QSize(800, 600) << thumb << 800LL * 600 * 4 << any;
    }
    void aDecodersOwnMemoryIsReadFromTheHeader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, declared);
        QFETCH(QSize, at);
        QFETCH(qint64, least);
        QFETCH(qint64, most);
        QCOMPARE(declaredImageSize(bytes), declared);
        const qint64 working = decoderWorkingBytes(bytes, declared, at);
        QVERIFY2(working >= least && working <= most, qPrintable(QString::number(working)));
        // Within the bounds, the picture is decoded and the count is the one it was
        // decoded under.
        const DecodedImage d = decodeBounded(bytes, ImageBounds{}, at);
        if (working <= qint64(ImageBounds{}.workingMb) * kMiB) {
            QCOMPARE(d.refusal, ImageRefusal::none);
            QCOMPARE(d.image.size(), at);
            QCOMPARE(d.working, working);
            QVERIFY(d.image.depth() <= 32);  // kept at four bytes a pixel at most, as it is counted
        } else {
            QCOMPARE(d.refusal, ImageRefusal::tooLarge);
            QVERIFY(d.image.isNull());
        }
    }

    // Six progressive CMYK JPEGs within the size bound (8192 x 8192, 16384 x 4096)
    // would each hold 512 MiB of coefficients: as message pictures, through the send
    // road's thumbnail and on their own, each is refused before its decoder starts,
    // the message keeps its ground where the picture would be, and the memory stays
    // where it was.
    void progressiveCmykPicturesAreRefusedBeforeTheyDecode()
    {
        const QByteArray square = progressiveJpeg(8192, 8192, 4);
        const QByteArray strip = progressiveJpeg(16384, 4096, 4);
        QVERIFY(square.size() < 8 * kMiB && strip.size() < 8 * kMiB);
        // The fixture is what the decoder reads: at a size it may hold, the same
        // picture decodes (black).
        const QImage small = decodeBounded(progressiveJpeg(256, 256, 4), ImageBounds{}, QSize(64, 64)).image;
        QCOMPARE(small.size(), QSize(64, 64));
        QVERIFY(isLevel(QColor(small.pixel(32, 32)), kCmykGrey));

        test::VirtualClock clock;
        auto budget = std::make_shared<PictureBudget>();
        QWidget window;
        QVERIFY(resetPeak());
        const qint64 base = statusKb("VmHWM:");
        QStringList urls;
        for (int i = 0; i < 6; ++i) urls.append(address(QStringLiteral("image/jpeg"), i % 2 ? strip : square));
        std::vector<std::unique_ptr<MessageBubble>> bubbles;
        for (int i = 0; i < 6; ++i)
            bubbles.push_back(std::make_unique<MessageBubble>(clock, userMessage({urls[i]}), BubbleLinkTap{}, ImagePreview{},
                                                              &window, budget.get()));
        ScaledThumbnails thumbnails(budget);
        for (const QString &url : urls) {
            const Thumbnail t = QCoro::waitFor(thumbnails.thumbnail(url, 768));
            QCOMPARE(t.outcome, Thumbnail::Outcome::same);
            QCOMPARE(t.dataUrl, url);
        }
        QTRY_COMPARE_WITH_TIMEOUT(budget->decoding(), 0, kWaitBoundMs);
        for (const QByteArray &bytes : {square, strip}) {
            const DecodedImage d = decodeBounded(bytes, ImageBounds{}, QSize(150, 150));
            QCOMPARE(d.refusal, ImageRefusal::tooLarge);
            QCOMPARE(budget->decodeNow(bytes, PictureAsk{QSize(150, 150), Qt::KeepAspectRatio, ImageBounds{}, true}).refusal, ImageRefusal::tooLarge);
        }
        // Nothing was charged, because nothing was decoded: the message pictures show
        // their ground, as for a picture that cannot be read.
        QCOMPARE(budget->peakHeld(), 0);
        for (auto &bubble : bubbles) {
            QCOMPARE(markPixels(bubble->thumbnails().first()), 0);
            QVERIFY(!isLevel(pixelOf(bubble->thumbnails().first(), {75, 75}), kCmykGrey));
        }
        QVERIFY2(peakGrowth(base) < 256 * kMiB, qPrintable(QString::number(peakGrowth(base) / kMiB) + " MiB"));
    }

    // A progressive JPEG within the bounds is shown, and while its decoder runs the
    // window's budget holds its coefficients as well as the picture drawn; after,
    // only what is drawn. A budget with less room than the decoder needs refuses
    // it (the view shows its placeholder) rather than decoding past it.
    void aDecodersMemoryIsHeldInTheBudgetWhileItRuns()
    {
        const QByteArray jpeg = progressiveJpeg(2048, 2048, 4);
        const qint64 coefficients = 2048LL * 2048 * 4 * 2;
        const QString url = address(QStringLiteral("image/jpeg"), jpeg);
        const qint64 drawn = qint64(MessageBubble::kThumbSize) * MessageBubble::kThumbSize * 4;
        test::VirtualClock clock;
        QWidget window;
        {
            PictureBudget budget;
            MessageBubble bubble(clock, userMessage({url}), {}, {}, &window, &budget);
            QTRY_VERIFY_WITH_TIMEOUT(isLevel(pixelOf(bubble.thumbnails().first(), {75, 75}), kCmykGrey), kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, kWaitBoundMs);
            QCOMPARE(budget.held(), drawn);
            QCOMPARE(budget.working(), 0);
            QVERIFY2(budget.peakHeld() >= coefficients + drawn, qPrintable(QString::number(budget.peakHeld())));
        }
        {
            PictureBudget budget(coefficients / 2);
            MessageBubble bubble(clock, userMessage({url}), {}, {}, &window, &budget);
            QTRY_COMPARE_WITH_TIMEOUT(budget.decoding(), 0, kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(markPixels(bubble.thumbnails().first()) > 0, kWaitBoundMs);
            QCOMPARE(budget.peakHeld(), 0);
            const DecodedImage d = budget.decodeNow(jpeg, PictureAsk{QSize(150, 150), Qt::KeepAspectRatio, ImageBounds{}, true});
            QCOMPARE(d.refusal, ImageRefusal::overBudget);
            QVERIFY(d.image.isNull());
        }
    }

    // The send road's 768-pixel thumbnail decodes within the window's budget: its
    // decoder's memory is charged there, and with too little room the image stays
    // as it came instead of being decoded past it.
    void theSendThumbnailDecodesWithinTheWindowsBudget()
    {
        const QByteArray jpeg = progressiveJpeg(2048, 1536, 3);
        const qint64 coefficients = 2048LL * 1536 * 3 * 2;
        const QString url = address(QStringLiteral("image/jpeg"), jpeg);
        auto budget = std::make_shared<PictureBudget>();
        const Thumbnail t = QCoro::waitFor(ScaledThumbnails(budget).thumbnail(url, 768));
        QCOMPARE(t.outcome, Thumbnail::Outcome::scaled);
        QVERIFY(t.dataUrl.startsWith(QStringLiteral("data:image/png;base64,")));
        const QImage made = decodeBounded(QByteArray::fromBase64(t.dataUrl.mid(t.dataUrl.indexOf(',') + 1).toLatin1())).image;
        QCOMPARE(made.size(), QSize(768, 576));
        QVERIFY2(budget->peakHeld() >= coefficients + 768LL * 576 * 4, qPrintable(QString::number(budget->peakHeld())));
        QCOMPARE(budget->held(), 0);  // the picture went once it was written as PNG

        auto tight = std::make_shared<PictureBudget>(coefficients / 2);
        const Thumbnail kept = QCoro::waitFor(ScaledThumbnails(tight).thumbnail(url, 768));
        QCOMPARE(kept.outcome, Thumbnail::Outcome::same);
        QCOMPARE(kept.dataUrl, url);
        QCOMPARE(tight->peakHeld(), 0);
    }

    // Two decodes that each fit the budget but not together: the second waits on
    // the budget's workers until the first gives its working memory back, and both
    // pictures come.
    void decodesWaitForTheWorkingMemoryOthersHold()
    {
        const QByteArray jpeg = progressiveJpeg(1024, 1024, 4);
        const qint64 coefficients = 1024LL * 1024 * 4 * 2;
        PictureBudget budget(coefficients + coefficients / 2, 2);
        PictureAsk ask;
        ask.drawn = QSize(100, 100);
        QFuture<DecodedImage> first = budget.decode([jpeg] { return jpeg; }, ask);
        QFuture<DecodedImage> second = budget.decode([jpeg] { return jpeg; }, ask);
        QTRY_VERIFY_WITH_TIMEOUT(first.isFinished() && second.isFinished(), kWaitBoundMs);
        QCOMPARE(first.result().image.size(), QSize(100, 100));
        QCOMPARE(second.result().image.size(), QSize(100, 100));
        QVERIFY(budget.peakHeld() >= coefficients);
        QVERIFY(budget.peakHeld() < 2 * coefficients);  // never both decoders at once
        QCOMPARE(budget.working(), 0);
    }
};

QTEST_MAIN(TstPictureBounds)
#include "tst_picture_bounds.moc"
