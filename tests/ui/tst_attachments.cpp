// Documents and images waiting for the next turn: the pickers, the uploads and
// their failures, the limits on counts and sizes, the image subtypes, the common
// budget of the attached images, pasting, and removing a document.

#include "ui/chat/attachments.h"

#include "core/api_client.h"
#include "core/http_exchange.h"
#include "core/json_util.h"
#include "i18n/tr.h"
#include "support/coro_test.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace qv;

namespace {

// Expected texts are looked up by key, so the tests check which message is said without repeating
// its wording. The lookup uses the language set at that moment, which initTestCase has fixed
// before any data function runs.
QString limitText(const char *key) { return qv::tr(QString::fromLatin1(key)); }

// The outside world, scripted: picked paths, upload answers or failures by file
// name, the clipboard, removal outcomes; everything said and asked is recorded.
struct World {
    // No value means the picker came back without a choice.
    std::optional<QStringList> picked;
    // This and the extensions keep the last pick only; picks keeps every one.
    QString pickedGroup;
    QStringList pickedExtensions;
    QList<FilePick> picks;
    std::optional<QString> workspace;  // the active conversation's
    QHash<QString, int> uploadFailures;  // name -> the status, or 0, -1, -2 (see pickDocs_data)
    // Messages are stored by file name; the key "remove" holds the one for a failed removal.
    QHash<QString, QString> uploadMessages;
    // Upload attempts in order, including those that then fail, so a name here does not mean that
    // the document was attached.
    QStringList uploaded;
    std::optional<QByteArray> clipboard;
    // Handed over beside the image, so that a missing clipboard program can be told from a
    // clipboard without an image.
    bool clipboardToolMissing = false;
    bool clipboardThrows = false;
    // Counts reads that fail as well, since it goes up before the exception is thrown.
    int clipboardReads = 0;
    std::optional<int> removeStatus;  // none: removed
    bool removeThrowsOther = false;
    QStringList said;

    // The lambdas hold a pointer to this World and read its fields when called. A World must
    // therefore stay in place and outlive the Attachments built on it, which is why tests declare
    // it first; in return a test may still change the script after handing over the ports.
    AttachmentPorts ports()
    {
        AttachmentPorts p;
        p.pickFiles = [this](FilePick pick) -> QCoro::Task<std::optional<QStringList>> {
            pickedGroup = pick.group;
            pickedExtensions = pick.extensions;
            picks.append(pick);
            co_return picked;
        };
        p.workspace = [this] { return workspace; };
        p.clipboardImage = [this]() -> QCoro::Task<std::pair<std::optional<QByteArray>, bool>> {
            ++clipboardReads;
            if (clipboardThrows) throw std::runtime_error("clipboard");
            co_return std::make_pair(clipboard, clipboardToolMissing);
        };
        p.freshToken = []() -> QCoro::Task<void> { co_return; };
        // The name is recorded before any failure is thrown. It is the part after the last slash,
        // the separator in the paths that makeFile and QTemporaryDir produce.
        p.upload = [this](QString path, QString) -> QCoro::Task<QJsonObject> {
            const QString name = path.section(QLatin1Char('/'), -1);
            uploaded << name;
            if (uploadFailures.contains(name)) {
                // The small codes choose exceptions that carry no HTTP status; any other number is
                // thrown as the status of a refused request, with the message scripted for that
                // file.
                switch (uploadFailures.value(name)) {
                case 0: throw NetworkFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"));
                case -1: throw json::JsonTypeError(QStringLiteral("the upload answer is not an object"));
                case -2: throw FileUnreadable("cannot read");
                default: throw ApiException(uploadFailures.value(name), uploadMessages.value(name));
                }
            }
            // The answer becomes the attached document, and its name is what pickDocs compares
            // afterwards.
            co_return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("session_id"), QStringLiteral("s-1")}};
        };
        // The failure without a status is tested first; with neither field set the removal
        // succeeds.
        p.remove = [this](QString, QString) -> QCoro::Task<void> {
            if (removeThrowsOther) throw std::runtime_error("offline");
            if (removeStatus) throw ApiException(*removeStatus, uploadMessages.value(QStringLiteral("remove")));
            co_return;
        };
        p.say = [this](const QString &text) { said << text; };
        // Stands in for decoding: only bytes that begin with CUT count as broken, so the
        // zero-filled files from makeFile pass as pictures.
        p.readable = [](QByteArray bytes) -> QCoro::Task<bool> { co_return !bytes.startsWith("CUT"); };
        return p;
    }
};

// Resizing an empty file extends it with zeros, which gives an exact size without building the
// bytes in memory. A failure returns an empty path.
QString makeFile(QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) return {};
    return path;
}

}  // namespace

// Each test that needs the component scripts a World, builds Attachments on its ports, runs one
// operation through test::run and compares the attached lists with what the World recorded. No
// network, file dialog or system clipboard is involved.
class TstAttachments : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        // Must come first: some tests compare literal English titles, and the data functions look
        // up their expected messages in the current language.
        setCurrentLanguage(QStringLiteral("en"));
        QVERIFY(m_dir.isValid());
    }

    // Picked documents: at most four are uploaded and attached, each at most 15 MiB;
    // each failure is told per file and the others go on.
    void pickDocs_data()
    {
        // A negative size stands for a path whose file is not created.
        QTest::addColumn<QStringList>("files");        // "name:size"
        // "name:status:message"; status 0: no answer (refused connection), -1: a broken
        // answer, -2: the file could not be opened for sending
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<QStringList>("uploaded");
        QTest::addColumn<QStringList>("said");
        // The two beyond the limit are not even tried, and nothing is said about them.
        QTest::newRow("six picked, four taken")
            << QStringList{"a:1", "b:1", "c:1", "d:1", "e:1", "f:1"} << QStringList{}
            << QStringList{"a", "b", "c", "d"} << QStringList{};
        // 15 * 1024 * 1024 = 15728640 is still accepted; one byte more is refused before any
        // upload, so "bigger" is missing from the uploaded names.
        QTest::newRow("exactly 15 MiB and one byte more")
            << QStringList{"big:15728640", "bigger:15728641"} << QStringList{} << QStringList{"big"}
            << QStringList{limitText("file_too_large")};
        // The blanks around the message are trimmed before it is put after the file's name, and
        // the second file is still sent.
        QTest::newRow("refused with a message")
            << QStringList{"notes.txt:5", "ok.txt:5"} << QStringList{"notes.txt:413: Too big for the box "}
            << QStringList{"notes.txt", "ok.txt"} << QStringList{"notes.txt: Too big for the box"};
        // A message of blanks counts as none, which leaves the general text with the file's name.
        QTest::newRow("refused without a message")
            << QStringList{"notes.txt:5"} << QStringList{"notes.txt:500:  "} << QStringList{"notes.txt"}
            << QStringList{"Could not read notes.txt"};
        // A message that merely repeats the usual phrase for a status is shown like any other and
        // is not replaced by the general text.
        QTest::newRow("refused with its status's reason only")
            << QStringList{"notes.txt:5", "b.txt:5"} << QStringList{"notes.txt:404:Not Found", "b.txt:500:internal server error"}
            << QStringList{"notes.txt", "b.txt"} << QStringList{"notes.txt: Not Found", "b.txt: internal server error"};
        QTest::newRow("a reason word meant as the appliance's message")
            << QStringList{"notes.txt:5"} << QStringList{"notes.txt:403:Not Found"} << QStringList{"notes.txt"}
            << QStringList{"notes.txt: Not Found"};
        // A file that was read and could not be sent is not called unreadable: what
        // is said after its name is why the upload failed.
        QTest::newRow("no answer, the server down")
            << QStringList{"notes.txt:5", "ok.txt:5"} << QStringList{"notes.txt:0:"} << QStringList{"notes.txt", "ok.txt"}
            << QStringList{"notes.txt: " + limitText("server_unreachable")};
        // The text of the exception itself is used, so a malformed answer is not reported as an
        // unreachable server or an unreadable file.
        QTest::newRow("a broken answer") << QStringList{"notes.txt:5"} << QStringList{"notes.txt:-1:"}
                                         << QStringList{"notes.txt"}
                                         << QStringList{"notes.txt: the upload answer is not an object"};
        // The file passes the size check, so an upload is attempted and recorded; the failure
        // arises only on opening it to send.
        QTest::newRow("gone by the time it is sent") << QStringList{"notes.txt:5"} << QStringList{"notes.txt:-2:"}
                                                     << QStringList{"notes.txt"} << QStringList{"Could not read notes.txt"};
        // Here the file is missing at the first look, so unlike the row above it is not among the
        // uploaded names, though the message has the same form.
        QTest::newRow("missing file") << QStringList{"gone.txt:-1", "ok.txt:3"} << QStringList{}
                                      << QStringList{"ok.txt"} << QStringList{"Could not read gone.txt"};
    }
    void pickDocs()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, failures);
        QFETCH(QStringList, uploaded);
        QFETCH(QStringList, said);
        QTemporaryDir dir;
        World world;
        QStringList paths;
        for (const QString &f : files) {
            const QString name = f.section(QLatin1Char(':'), 0, 0);
            const qint64 size = f.section(QLatin1Char(':'), 1).toLongLong();
            // For a negative size only the path is made, and the pick then names a file that does
            // not exist.
            paths << (size < 0 ? dir.filePath(name) : makeFile(dir, name, size));
        }
        world.picked = paths;
        for (const QString &f : failures) {
            const QString name = f.section(QLatin1Char(':'), 0, 0);
            world.uploadFailures.insert(name, f.section(QLatin1Char(':'), 1, 1).toInt());
            // Everything after the second colon is the message, with its blanks and any further
            // colons. "notes.txt:413: Too big for the box " thus gives 413 and a text still
            // padded, so the trimming is left to the code under test.
            world.uploadMessages.insert(name, f.section(QLatin1Char(':'), 2));
        }
        Attachments a(world.ports());
        test::run(a.pickDocs(QStringLiteral("c-1")));
        QCOMPARE(world.uploaded, uploaded);
        QCOMPARE(world.said, said);
        QStringList attached;
        for (const QJsonObject &d : a.docs()) attached << d.value(QStringLiteral("name")).toString();
        // The expected documents are the uploaded names without those scripted to fail, in the
        // same order.
        QStringList expected;
        for (const QString &u : uploaded)
            if (!world.uploadFailures.contains(u)) expected << u;
        QCOMPARE(attached, expected);
        // The busy flag has to be down again after failures too, not only after a clean run.
        QVERIFY(!a.uploading());
    }

    void imageSubtypes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("subtype");
        QTest::newRow("jpg") << "/p/cat.jpg" << "jpeg";
        // The extension is matched without regard to case, and jpg and jpeg share one subtype.
        QTest::newRow("JPEG in capitals") << "/p/cat.JPEG" << "jpeg";
        QTest::newRow("webp") << "/p/cat.webp" << "webp";
        QTest::newRow("gif") << "/p/cat.Gif" << "gif";
        // A bmp is labelled png, like a name without an extension.
        QTest::newRow("bmp in capitals") << "/p/scan.BMP" << "png";
        QTest::newRow("no dot") << "/p/screenshot" << "png";
        // A dot in a folder's name is not the start of an extension.
        QTest::newRow("dot in the folder only") << "/p.d/screenshot" << "png";
        QTest::newRow("windows path") << "C:\\pics\\cat.jpg" << "jpeg";
        QTest::newRow("last dot counts") << "/p/cat.jpg.png" << "png";
    }
    void imageSubtypes()
    {
        QFETCH(QString, path);
        QFETCH(QString, subtype);
        QCOMPARE(imageSubtype(path), subtype);
    }

    // Picked images: each at most 8 MiB (larger ones skipped silently), six at most;
    // the picker offers one group of image extensions.
    void pickImages()
    {
        QTemporaryDir dir;
        World world;
        // After over.png is skipped, seven files remain for six places, so f.png is the one
        // dropped. The file that is too large must not use up a place; otherwise e.webp would be
        // missing from the kinds below.
        world.picked = QStringList{makeFile(dir, "exact.png", kMaxImageBytes), makeFile(dir, "over.png", kMaxImageBytes + 1),
                                   makeFile(dir, "a.jpg", 10), makeFile(dir, "b.gif", 10), makeFile(dir, "c.bmp", 10),
                                   makeFile(dir, "d", 10), makeFile(dir, "e.webp", 10), makeFile(dir, "f.png", 10)};
        Attachments a(world.ports());
        test::run(a.pickImages());
        QCOMPARE(world.pickedGroup, QStringLiteral("images"));
        QCOMPARE(world.pickedExtensions, (QStringList{"png", "jpg", "jpeg", "webp", "gif", "bmp"}));
        QCOMPARE(a.images().size(), kMaxImages);
        QStringList kinds;
        for (const QString &url : a.images()) kinds << url.section(QLatin1Char(';'), 0, 0);
        // These are exact.png, a.jpg, b.gif, c.bmp, d and e.webp in the order picked; the bmp and
        // the name without an extension both become png.
        QCOMPARE(kinds, (QStringList{"data:image/png", "data:image/jpeg", "data:image/gif", "data:image/png",
                                     "data:image/png", "data:image/webp"}));
        // The prefix "data:image/png;base64," has 22 characters, and base64 turns every started
        // group of 3 bytes into 4 characters. Ten bytes, for example, give (10 + 2) / 3 * 4 = 16,
        // and 38 with the prefix. The length shows that the whole file was encoded.
        QCOMPARE(a.images().first().size(), qsizetype(22 + (kMaxImageBytes + 2) / 3 * 4));
        QVERIFY(world.said.isEmpty());
    }

    // A picked picture that does not decode (cut short, say) is named and left out;
    // the others are attached in the order picked.
    void undecodablePictureIsToldAndLeftOut()
    {
        QTemporaryDir dir;
        // Returns an empty path if writing fails. The file is closed, and its content flushed,
        // when f goes out of scope, before the pick reads it.
        const auto write = [&dir](const QString &name, const QByteArray &bytes) {
            QFile f(dir.filePath(name));
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? f.fileName() : QString();
        };
        World world;
        // The broken file stands between two good ones, so stopping at it would lose b.jpg.
        world.picked = QStringList{write("a.png", "first"), write("cut.png", "CUT short"), write("b.jpg", "second")};
        Attachments a(world.ports());
        test::run(a.pickImages());
        QCOMPARE(a.images(), (QStringList{imageDataUrl("png", "first"), imageDataUrl("jpeg", "second")}));
        QCOMPARE(world.said, QStringList{qv::tr(QStringLiteral("image_unreadable"), {{QStringLiteral("name"), QStringLiteral("cut.png")}})});
    }

    // Each picker says what it chooses and opens in the conversation's workspace,
    // in the home folder when there is none.
    void pickersTitledAndOpenedInTheWorkspace_data()
    {
        QTest::addColumn<bool>("images");
        QTest::addColumn<std::optional<QString>>("workspace");
        QTest::addColumn<QString>("title");
        // Typed as an optional because Qt Test requires the value's type to match the column's
        // exactly; the rows without a workspace spell out the empty optional for the same reason.
        const std::optional<QString> ws = QStringLiteral("/home/me/proj");
        QTest::newRow("documents, workspace") << false << ws << "Attach files";
        QTest::newRow("documents, home") << false << std::optional<QString>() << "Attach files";
        QTest::newRow("images, workspace") << true << ws << "Add images";
        QTest::newRow("images, home") << true << std::optional<QString>() << "Add images";
    }
    void pickersTitledAndOpenedInTheWorkspace()
    {
        QFETCH(bool, images);
        QFETCH(std::optional<QString>, workspace);
        QFETCH(QString, title);
        World world;
        world.workspace = workspace;
        Attachments a(world.ports());
        // No files are scripted as picked, so the operation ends after the picker and only its
        // request is of interest.
        test::run(images ? a.pickImages() : a.pickDocs(QStringLiteral("c-1")));
        QCOMPARE(world.picks.size(), 1);
        QCOMPARE(world.picks.first().title, title);
        QCOMPARE(world.picks.first().folder, workspace);
    }

    // A file that cannot be read drops the whole pick, the images read before it too.
    void unreadableImageDropsThePick()
    {
        QTemporaryDir dir;
        World world;
        // The readable file comes first, so it has been read by the time the missing one fails.
        // Nothing is said either, unlike pickDocs, which names a missing file and goes on.
        world.picked = QStringList{makeFile(dir, "a.png", 10), dir.filePath("missing.png")};
        Attachments a(world.ports());
        test::run(a.pickImages());
        QVERIFY(a.images().isEmpty());
        QVERIFY(world.said.isEmpty());
    }

    // All attached image addresses together stay within the common budget; one that
    // would break it is left out, and that is told once.
    void commonImageBudget()
    {
        const QString chunk(kMaxImageChars / 5, QLatin1Char('A'));  // shared, not copied
        const QString url = imageDataUrl(QStringLiteral("png"), QByteArray(30, 'x'));
        QStringList attached(4, chunk);
        // Fills what is left, so that the total with the new address is exactly the budget. 30
        // bytes encode to 40 characters, 62 with the prefix; with a budget of 1000 the four chunks
        // take 800 and this one 1000 - 800 - 62 = 138.
        attached << QString(kMaxImageChars - 4 * chunk.size() - url.size(), QLatin1Char('B'));
        QVERIFY(imageFits(attached, url));
        // One character more and the same address no longer fits, so the limit itself is still
        // allowed.
        attached.last().append(QLatin1Char('B'));
        QVERIFY(!imageFits(attached, url));

        QTemporaryDir dir;
        World world;
        // Both files have 30 bytes and give addresses as long as the one above, so neither fits
        // beside the list, which is now one character too long. Two refusals must lead to a single
        // message.
        world.picked = QStringList{makeFile(dir, "one.png", 30), makeFile(dir, "two.png", 30)};
        Attachments a(world.ports());
        // Puts the long list in place directly, without picking real files of that size.
        a.sync(attached, {});
        test::run(a.pickImages());
        QCOMPARE(a.images().size(), 5);
        QCOMPARE(world.said, QStringList{limitText("images_too_large_together")});
    }

    // Pasting: only with images on and fewer than six attached (the clipboard is not
    // read otherwise); what cannot be taken is told.
    void paste_data()
    {
        // The situation names are matched one by one in paste() to change the World or the
        // component. A read count of 0 proves that the clipboard was left alone, not merely that
        // its content was ignored.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("reads");
        QTest::addColumn<int>("attached");
        QTest::addColumn<QString>("said");
        QTest::newRow("an image") << "image" << 1 << 1 << "";
        QTest::newRow("images off") << "off" << 0 << 0 << "";
        QTest::newRow("six attached") << "six" << 0 << 6 << "";
        // Nothing is said here, because pasting text into the field is ordinary and no failure.
        QTest::newRow("no image, text perhaps") << "none" << 1 << 0 << "";
        QTest::newRow("no clipboard program") << "no tool" << 1 << 0 << limitText("paste_needs_clipboard_tool");
        QTest::newRow("over 8 MiB") << "large" << 1 << 0 << limitText("image_too_large");
        // The one attached image is the large address put there beforehand, not the pasted one.
        QTest::newRow("over the common budget") << "budget" << 1 << 1 << limitText("images_too_large_together");
        QTest::newRow("reading fails") << "fails" << 1 << 0 << limitText("paste_image_failed");
        QTest::newRow("not a picture that decodes") << "undecodable" << 1 << 0 << limitText("paste_image_failed");
    }
    void paste()
    {
        QFETCH(QString, situation);
        QFETCH(int, reads);
        QFETCH(int, attached);
        QFETCH(QString, said);
        World world;
        world.clipboard = QByteArray("\x89PNG\r\n\x1a\nsmall", 13);
        // Built before the script is adjusted below, which works because the ports read the World
        // when they are called.
        Attachments a(world.ports());
        if (situation == QLatin1String("off")) a.setImagesOn(false);
        // Six equal addresses count as six; sync does not merge duplicates.
        if (situation == QLatin1String("six")) a.sync(QStringList(6, QStringLiteral("data:image/png;base64,AA==")), {});
        if (situation == QLatin1String("none")) world.clipboard.reset();
        if (situation == QLatin1String("no tool")) {
            world.clipboard.reset();
            world.clipboardToolMissing = true;
        }
        if (situation == QLatin1String("large")) world.clipboard = QByteArray(kMaxImageBytes + 1, 'x');
        // Leaves room for 10 characters, less than the 22 of the prefix alone, so no image could
        // fit.
        if (situation == QLatin1String("budget")) a.sync({QString(kMaxImageChars - 10, QLatin1Char('A'))}, {});
        if (situation == QLatin1String("fails")) world.clipboardThrows = true;
        // Starts with CUT, so the scripted decoder rejects it; the message is the same as for a
        // clipboard that cannot be read.
        if (situation == QLatin1String("undecodable")) world.clipboard = QByteArray("CUT\x89PNG");
        test::run(a.pasteImage());
        QCOMPARE(world.clipboardReads, reads);
        QCOMPARE(int(a.images().size()), attached);
        QCOMPARE(world.said, said.isEmpty() ? QStringList() : QStringList{said});
        // A pasted image is labelled png, and its bytes are attached unchanged.
        if (situation == QLatin1String("image"))
            QCOMPARE(a.images().first(), imageDataUrl(QStringLiteral("png"), *world.clipboard));
    }

    // Removing a document: gone on the appliance (404) counts as removed, silently;
    // any other failure keeps the chip and says why.
    void removeDoc_data()
    {
        QTest::addColumn<int>("status");  // 0: removed, -1: no answer
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("said");
        QTest::newRow("removed") << 0 << "" << false << "";
        // The message that comes with a 404 is not shown, since the document is gone as wanted.
        QTest::newRow("already gone") << 404 << "Not found" << false << "";
        QTest::newRow("refused with a message") << 403 << "Not yours" << true << "Not yours";
        QTest::newRow("refused without a message") << 500 << "" << true << limitText("doc_remove_failed");
        QTest::newRow("no answer") << -1 << "" << true << limitText("doc_remove_failed");
    }
    void removeDoc()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, kept);
        QFETCH(QString, said);
        World world;
        // A positive status becomes an HTTP failure and a negative one an exception without a
        // status; 0 sets neither, so the removal succeeds.
        if (status > 0) world.removeStatus = status;
        world.removeThrowsOther = status < 0;
        world.uploadMessages.insert(QStringLiteral("remove"), message);
        // The two documents share a session id and differ by name alone, so matching on the
        // session would remove both.
        const QJsonObject doc{{QStringLiteral("name"), QStringLiteral("a.txt")}, {QStringLiteral("session_id"), QStringLiteral("s")}};
        const QJsonObject other{{QStringLiteral("name"), QStringLiteral("b.txt")}, {QStringLiteral("session_id"), QStringLiteral("s")}};
        Attachments a(world.ports());
        a.sync({}, {doc, other});
        test::run(a.removeDoc(doc));
        // When the removal fails, the list keeps both documents in their former order.
        QCOMPARE(a.docs(), kept ? (QList<QJsonObject>{doc, other}) : QList<QJsonObject>{other});
        QCOMPARE(world.said, said.isEmpty() ? QStringList() : QStringList{said});
    }
};

QTEST_MAIN(TstAttachments)
#include "tst_attachments.moc"
