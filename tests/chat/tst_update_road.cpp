// The update banner's check and its click: versions, offered addresses and file
// names as tables; the check and the signed road end to end against the fake
// appliance, with a test signing key.

#include "chat/update_road.h"
#include "core/api_client.h"
#include "tools/canonical.h"

#include "support/cap_signer.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>


using namespace qv;
using namespace qv::test;

namespace {

// The length is given because the text holds a zero byte, at which a plain construction would stop
// and keep only MSI. The 22 bytes are the literal's 21 characters and its closing zero; served
// bytes, digest and save check all use this one constant.
const QByteArray kInstaller = QByteArray("MSI\x00\x01 installer bytes", 22);

// What the road did with the outside world.
struct Effects {
    // The lists record calls in order, so a test can tell how often something happened and that it
    // did not happen at all.
    QList<QUrl> browser;
    QStringList saved;
    QStringList started;
    QList<int> quits;
    // These two are set by the test beforehand and steer the ports: whether the browser opens, and
    // whether the platform starts installers itself.
    bool browserWorks = true;
    bool installs = true;
};

// Wires the banner's ports to the fake appliance and to the recorder. The lambdas and the clock
// pointer refer to fx and clock without owning them, so both must outlive whatever holds the
// ports.
UpdatePorts portsFor(FakeAppliance &box, Effects &fx, VirtualClock &clock, QString pinned = {})
{
    UpdatePorts p;
    // Read once and copied into the lambdas, so the address stays the same even if the appliance
    // stops answering later.
    const QString base = box.baseUrl();
    p.baseAddress = [base] { return base; };
    p.appVersion = [] { return QStringLiteral("1.4.2"); };
    p.platform = [] { return QStringLiteral("linux"); };
    // A real request over the shared network to the fake appliance, so the tests can examine what
    // was sent. The address is taken by value because the coroutine goes on after the caller's
    // argument may be gone.
    p.getLatest = [](QUrl url) -> QCoro::Task<HttpAnswer> {
        co_return co_await exchange(sharedNetwork(), QByteArrayLiteral("GET"), QNetworkRequest(url), std::nullopt, 6000);
    };
    p.download = [](QUrl url) { return fetchBytesStatus(url.toString()); };
    p.boxPubkey = [base]() -> QCoro::Task<QJsonObject> {
        const HttpAnswer a = co_await exchange(sharedNetwork(), QByteArrayLiteral("GET"),
                                               QNetworkRequest(QUrl(base + QStringLiteral("/agent/box_pubkey"))),
                                               std::nullopt);
        // An error status becomes an exception, so the road has to turn it into a status text: a
        // 500 gives the message Request failed (500).
        if (a.status >= 400) throw ApiException(a.status, QStringLiteral("Request failed (%1)").arg(a.status));
        co_return QJsonDocument::fromJson(a.body).object();
    };
    p.pinnedKeyId = [pinned] { return pinned; };
    // No browser is opened: the address is noted and the test's choice is returned as the outcome.
    p.openInBrowser = [&fx](QUrl u) -> QCoro::Task<bool> {
        fx.browser.append(u);
        co_return fx.browserWorks;
    };
    // Reads the source to its end and throws unless it matches the installer byte for byte, so a
    // truncated or altered file cannot pass as saved. Nothing is written to disk; the returned
    // path is only a label the tests look for later.
    p.save = [&fx](const QString &name, QIODevice &source) {
        if (source.readAll() != kInstaller) throw std::runtime_error("unexpected bytes");
        fx.saved.append(name);
        return QStringLiteral("/private/") + name;
    };
    p.startsInstallers = [&fx] { return fx.installs; };
    p.startInstaller = [&fx](const QString &path) { fx.started.append(path); };
    p.quit = [&fx](int code) { fx.quits.append(code); };
    // Waits are taken on the virtual clock, so the pause before quitting costs no real time and
    // can be read back from its list of sleeps.
    p.clock = &clock;
    return p;
}

// Adds the available flag as a real boolean, which the check insists on. The offer is a copy, so
// the caller's object stays as it was.
QByteArray offerJson(QJsonObject offer)
{
    offer.insert(QStringLiteral("available"), true);
    return QJsonDocument(offer).toJson(QJsonDocument::Compact);
}

// A signed offer of version 2.0.0 for the installer served at /dl/client.msi.
QJsonObject signedOffer(const QString &filename = QStringLiteral("client.msi"), const QString &keyId = QStringLiteral("k1"))
{
    QJsonObject o{{QStringLiteral("version"), QStringLiteral("2.0.0")},
                  {QStringLiteral("url"), QStringLiteral("/dl/client.msi")},
                  {QStringLiteral("filename"), filename},
                  {QStringLiteral("sha256"), sha256Hex(kInstaller)},
                  {QStringLiteral("key_id"), keyId}};
    // The signature is made over this separate object, where the file name is called fn and the
    // version v. A test that changes one of these values in the finished offer leaves sig standing
    // for the old one.
    const QJsonObject covered{{QStringLiteral("fn"), filename},
                              {QStringLiteral("sha256"), sha256Hex(kInstaller)},
                              {QStringLiteral("v"), QStringLiteral("2.0.0")},
                              {QStringLiteral("key_id"), keyId}};
    // Signed with the test key whose public half keyAnswer serves; the two files must stay a pair
    // or the successful road fails.
    o.insert(QStringLiteral("sig"), signCanonical(QStringLiteral("key2048.pem"), covered));
    return o;
}

// The appliance's answer about its key. The id can be changed or the PEM left out to get an answer
// that does not fit the offer.
QByteArray keyAnswer(const QString &keyId = QStringLiteral("k1"), bool withPem = true)
{
    QJsonObject o{{QStringLiteral("key_id"), keyId}};
    if (withPem) o.insert(QStringLiteral("public_pem"), QString::fromLatin1(capData(QStringLiteral("pub2048.spki.pem"))));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

class TstUpdateRoad : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A version that cannot be read counts as not newer, so the unreadable rows expect false just
    // as the equal and older ones do.
    void versions_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch") << "1.4.3" << "1.4.2" << true;
        // Compared part by part as numbers, 10 is above 9; compared as text, 1.10 would come
        // before 1.9.
        QTest::newRow("numbers not texts") << "1.10" << "1.9" << true;
        QTest::newRow("leading v") << "v2.0" << "1.9.9" << true;
        QTest::newRow("leading V, padded") << "  V1.4.2.1 " << "1.4.2" << true;
        QTest::newRow("trailing zero is equal") << "1.4.2.0" << "1.4.2" << false;
        QTest::newRow("equal") << "1.4.2" << "1.4.2" << false;
        QTest::newRow("older") << "1.3.99" << "1.4.2" << false;
        // Two to four numbers are accepted. A single 2 is refused although it is above 1, and so
        // are the five numbers in the next row.
        QTest::newRow("one number") << "2" << "1.4.2" << false;
        QTest::newRow("five numbers") << "2.0.0.0.1" << "1.4.2" << false;
        QTest::newRow("suffix") << "2.0.0-beta" << "1.4.2" << false;
        QTest::newRow("line break after") << "2.0.0\n" << "1.4.2" << true;  // trimmed
        // Only the ends are trimmed; a line break between the numbers makes the version
        // unreadable.
        QTest::newRow("inner line break") << "2.0\n.0" << "1.4.2" << false;
        QTest::newRow("current unreadable") << "2.0.0" << "dev" << false;
        // These are digits in Unicode but not ASCII ones, so a general digit test would wrongly
        // let them through.
        QTest::newRow("arabic digits") << "٢.٠" << "1.0" << false;
        // Twenty digits do not fit in 64 bits. The version is refused as unreadable rather than
        // wrapped or taken as the highest.
        QTest::newRow("huge number") << "99999999999999999999.1" << "1.0" << false;
    }
    void versions()
    {
        QFETCH(QString, offered);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(isNewer(offered, current), newer);
        // An offer without a version is not newer, whatever the current one is.
        QVERIFY(!isNewer(std::nullopt, current));
    }

    // A plain name is one that cannot lead out of the folder it is saved in. Letters of other
    // scripts and spaces are fine; separators, colons, dot names and zero characters are not.
    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::newRow("plain") << "Quorvane-2.0.0.msi" << true;
        QTest::newRow("arabic and spaces") << "كوارفين 2.msi" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("slash") << "../x.msi" << false;
        // The backslash is refused on every platform the test runs on, not just where it separates
        // folders.
        QTest::newRow("backslash") << "..\\x.msi" << false;
        // On Windows a drive letter with a colon points to another drive's current folder, even
        // without a slash.
        QTest::newRow("drive") << "C:x.msi" << false;
        // Built from pieces with QChar(0), because a plain C string would end at the zero and test
        // only the letter a.
        QTest::newRow("nul") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    }
    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QCOMPARE(isPlainFileName(name), plain);
    }

    // A relative offer stays on the appliance's scheme, host and port whatever it holds.
    void offerAddresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");  // empty: refused
        QTest::newRow("path") << "http://box:8000" << "/dl/a.msi" << "http://box:8000/dl/a.msi";
        QTest::newRow("path without slash") << "http://box:8000" << "dl/a.msi" << "http://box:8000/dl/a.msi";
        // The base keeps its own path, the two slashes at the joint become one, and the query is
        // carried over.
        QTest::newRow("base with path") << "https://box/qv/" << "/dl/a.msi?x=1" << "https://box/qv/dl/a.msi?x=1";
        QTest::newRow("at sign stays path") << "http://box:8000" << "@evil.host/x" << "http://box:8000/@evil.host/x";
        // Ordinary URL resolution takes a leading double slash as a new host. Here the text is
        // appended to the base instead, so both slashes remain in the path.
        QTest::newRow("double slash stays path") << "http://box:8000" << "//evil.host/x" << "http://box:8000//evil.host/x";
        QTest::newRow("backslashes stay path") << "http://box:8000" << "\\\\evil.host\\x" << "http://box:8000/%5C%5Cevil.host%5Cx";
        QTest::newRow("full address") << "http://box:8000" << "https://cdn.example.org/a.msi" << "https://cdn.example.org/a.msi";
        // The http prefix means it is not treated as a relative path, and with no host in it there
        // is nowhere to go, so it is refused.
        QTest::newRow("http but no host") << "http://box:8000" << "http:a.msi" << "";
        QTest::newRow("no base") << "" << "/dl/a.msi" << "";
    }
    void offerAddresses()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        const auto got = offerAddress(base, url);
        // Compared in fully encoded form, so that backslashes appear as %5C; a refused address
        // becomes the empty text of the table.
        QCOMPARE(got ? got->toString(QUrl::FullyEncoded) : QString(), expected);
    }

    // The check asks once, for this platform, with no authorization; only a newer offer shows.
    void check_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("shown");
        QTest::newRow("newer") << 200 << offerJson({{"version", "1.5"}}) << true;
        QTest::newRow("not newer") << 200 << offerJson({{"version", "1.4.2.0"}}) << false;
        // The text true is not the boolean true, so the offer does not count as available even
        // with a version of 9.0.
        QTest::newRow("available is the text true") << 200 << QByteArray(R"({"available":"true","version":"9.0"})") << false;
        QTest::newRow("available missing") << 200 << QByteArray(R"({"version":"9.0"})") << false;
        QTest::newRow("version a number") << 200 << QByteArray(R"({"available":true,"version":9})") << false;
        QTest::newRow("array") << 200 << QByteArray("[1]") << false;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << false;
        // The body is a complete offer that would show with status 200, so the status alone must
        // rule it out.
        QTest::newRow("server error") << 500 << offerJson({{"version", "9.0"}}) << false;
    }
    void check()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, shown);
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(status, body)});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        int changes = 0;
        // Counts the signals, so the test sees a needless refresh as well as a wrong final state.
        connect(&state, &UpdateBannerState::changed, this, [&] { ++changes; });
        run(state.check());
        // The second call must send nothing, even when the first brought an error or an unusable
        // answer; the request count below proves it.
        run(state.check());
        QCOMPARE(state.cardShown(), shown);
        // The signal comes once when the card appears, and not at all when nothing is to be shown.
        QCOMPARE(changes, shown ? 1 : 0);
        const auto asked = box.requestsTo("/api/client/latest");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().target, QByteArray("/api/client/latest?platform=linux"));
        QVERIFY(!asked.first().header("authorization"));
    }

    void unreachableCheckShowsNothing()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        Effects fx;
        VirtualClock clock;
        UpdatePorts ports = portsFor(box, fx, clock);
        // The appliance starts first so that the ports get a real address, and only then begins to
        // refuse; the check must end quietly instead of throwing.
        box.refuse();
        UpdateBannerState state(ports);
        run(state.check());
        QVERIFY(!state.cardShown());
    }

    // An unsigned offer goes to the browser (relative: under the appliance) and the card leaves.
    void unsignedOfferOpensTheBrowser()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        // The offer carries no signature, digest or file name, so the click has only an address to
        // open.
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson({{"version", "2.0"}, {"url", "/download"}}))});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        run(state.check());
        run(state.open());
        QCOMPARE(fx.browser, QList<QUrl>{QUrl(box.baseUrl() + QStringLiteral("/download"))});
        // A successful opening dismisses the card; nothing was downloaded, hence nothing saved.
        QVERIFY(state.dismissed());
        QVERIFY(!state.cardShown());
        QVERIFY(fx.saved.isEmpty());
    }

    void browserFailureKeepsTheCard()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson({{"version", "2.0"}, {"url", "https://x.org/d"}}))});
        Effects fx;
        // The browser port reports failure, so the click has not done its job and the card must
        // stay.
        fx.browserWorks = false;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        run(state.check());
        run(state.open());
        QVERIFY(state.cardShown());
        // Not being busy lets the user click again, and no status text is left behind.
        QVERIFY(!state.busy());
        QVERIFY(!state.status());
    }

    void offerWithoutUrlIgnoresClicks()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson({{"version", "2.0"}}))});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        run(state.check());
        // With no address there is nothing to open: the click returns without turning busy and the
        // card stays until dismiss() removes it.
        run(state.open());
        QVERIFY(state.cardShown());
        QVERIFY(!state.busy());
        QVERIFY(fx.browser.isEmpty());
        state.dismiss();
        QVERIFY(!state.cardShown());
    }

    // The verified installer is saved and started, then the client quits after 600 ms;
    // where the platform does not install by itself, it is only saved and the card says where.
    void signedOfferIsVerifiedAndInstalled_data()
    {
        QTest::addColumn<bool>("installs");
        QTest::newRow("installing platform") << true;
        QTest::newRow("saving platform") << false;
    }
    void signedOfferIsVerifiedAndInstalled()
    {
        QFETCH(bool, installs);
        FakeAppliance box;
        QVERIFY(box.start());
        // The three answers the road needs: the offer, the installer's bytes and the key that
        // verifies them.
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson(signedOffer()))});
        box.on("GET", "/dl/client.msi", {FakeAnswer::text(200, kInstaller, "application/octet-stream")});
        box.on("GET", "/agent/box_pubkey", {FakeAnswer::json(200, keyAnswer())});
        Effects fx;
        fx.installs = installs;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        QStringList said;
        connect(&state, &UpdateBannerState::changed, this, [&] {
            // The signal may fire without a new text, so a status is noted only when it differs
            // from the last one. What remains is the sequence a user would read.
            if (state.status() && (said.isEmpty() || said.last() != *state.status())) said.append(*state.status());
        });
        run(state.check());
        run(state.open());
        QCOMPARE(fx.saved, QStringList{QStringLiteral("client.msi")});
        if (installs) {
            // The order shows that verification comes after the download and before the installer
            // is started.
            QCOMPARE(said, (QStringList{"Downloading v2.0.0…", "Verifying…", "Installing v2.0.0…"}));
            QCOMPARE(fx.started, QStringList{QStringLiteral("/private/client.msi")});
            // One quit with code 0, after the single 600 ms wait noted by the virtual clock.
            QCOMPARE(fx.quits, QList<int>{0});
            QCOMPARE(clock.sleeps(), QList<qint64>{600});
        } else {
            QCOMPARE(said.last(), update_status::savedTo(QStringLiteral("/private/client.msi")));
            QVERIFY(fx.started.isEmpty());
            QVERIFY(fx.quits.isEmpty());
            // The client keeps running here, so the banner has to be usable again, unlike on the
            // road that ends by quitting.
            QVERIFY(!state.busy());
        }
        QVERIFY(fx.browser.isEmpty());
    }

    // Every refusal says why, and nothing is saved, started or quit.
    void signedRoadRefusals_data()
    {
        // Each row spoils one thing on an otherwise valid road. The pinned column is empty when no
        // key id is pinned, and status is the text the card must show.
        QTest::addColumn<QJsonObject>("offer");
        QTest::addColumn<int>("downloadStatus");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("status");
        const QByteArray key = keyAnswer();
        // The name is part of what was signed, so the signature is valid and the name check alone
        // must refuse it. The end of the test confirms that this happens before any download.
        QTest::newRow("file name with a path") << signedOffer(QStringLiteral("../client.msi")) << 200 << key << ""
                                               << update_status::refusedFileName();
        QTest::newRow("download refused") << signedOffer() << 403 << key << "" << "Download failed (HTTP 403).";
        QJsonObject upper = signedOffer();
        upper.insert(QStringLiteral("sha256"), sha256Hex(kInstaller).toUpper());
        // The digest is compared exactly, letter case included. The signature no longer fits
        // either, yet the digest message is expected, so the digest is compared first.
        QTest::newRow("digest in upper case") << upper << 200 << key << "" << update_status::digestMismatch();
        QTest::newRow("key without pem") << signedOffer() << 200 << keyAnswer(QStringLiteral("k1"), false) << ""
                                         << update_status::keyMismatch();
        // The offer names k1 and the appliance answers with k2. The PEM is the right one, so the
        // differing id alone is the reason.
        QTest::newRow("other key id") << signedOffer() << 200 << keyAnswer(QStringLiteral("k2")) << ""
                                      << update_status::keyMismatch();
        // Offer and appliance agree on k1, but a pinned id outranks their agreement.
        QTest::newRow("pinned id differs") << signedOffer() << 200 << key << "k-pinned" << update_status::keyMismatch();
        QJsonObject forged = signedOffer();
        // Changed after signing: the signature still covers 2.0.0, while name, digest and key id
        // all fit, so only the signature check can catch it.
        forged.insert(QStringLiteral("version"), QStringLiteral("2.0.1"));
        QTest::newRow("signature over another version") << forged << 200 << key << "" << update_status::badSignature();
        // The empty key bytes are a signal to the test below, which then answers the key request
        // with status 500.
        QTest::newRow("key request fails") << signedOffer() << 200 << QByteArray() << ""
                                           << update_status::failed(QStringLiteral("Request failed (500)"));
    }
    void signedRoadRefusals()
    {
        QFETCH(QJsonObject, offer);
        QFETCH(int, downloadStatus);
        QFETCH(QByteArray, key);
        QFETCH(QString, pinned);
        QFETCH(QString, status);
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson(offer))});
        box.on("GET", "/dl/client.msi",
               {FakeAnswer::text(downloadStatus, downloadStatus == 200 ? kInstaller : QByteArray("no"))});
        box.on("GET", "/agent/box_pubkey", {key.isEmpty() ? FakeAnswer::json(500, "{}") : FakeAnswer::json(200, key)});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock, pinned));
        run(state.check());
        QVERIFY(state.cardShown());
        run(state.open());
        // For this status only the opening words are compared, since the rest comes from the
        // exception; the other texts must match in full.
        if (status.startsWith(QLatin1String("Update failed: ")))
            QVERIFY2(state.status().value_or(QString()).startsWith(QLatin1String("Update failed: ")),
                     qPrintable(state.status().value_or(QString())));
        else
            QCOMPARE(state.status().value_or(QString()), status);
        QVERIFY(fx.saved.isEmpty());
        QVERIFY(fx.started.isEmpty());
        QVERIFY(fx.quits.isEmpty());
        QVERIFY(!state.busy());
        // A refusal leaves the card in place and not busy, so the reason stays readable and the
        // user can try again.
        QVERIFY(state.cardShown());
        // A name with a slash must be refused before the download is even requested.
        if (offer.value(QStringLiteral("filename")).toString().contains(QLatin1Char('/')))
            QVERIFY(box.requestsTo("/dl/client.msi").isEmpty());
    }

    void unreachableDownload()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        QJsonObject offer = signedOffer();
        // A full address is used as it stands, so the request goes to a local port where nothing
        // is expected to listen instead of to the fake appliance. The failure comes before
        // verification, so the signature plays no part.
        offer.insert(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/dl/client.msi"));
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson(offer))});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        run(state.check());
        run(state.open());
        // No HTTP status exists when the connection fails, so the text differs from the one with a
        // number in brackets.
        QCOMPARE(state.status().value_or(QString()), QStringLiteral("Download failed (server unreachable)."));
    }

    // A second click while the download runs does nothing; the first road still ends.
    void secondClickWhileBusy()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson(signedOffer()))});
        FakeAnswer slow = FakeAnswer::text(200, kInstaller);
        // Sent slowly so that the download is still open at the second click: the 22 bytes in
        // steps of 8 make three pieces, 8, 8 and 6.
        slow.streamed = true;
        slow.pieceDelayMs = 200;
        slow.splitEvery = 8;
        box.on("GET", "/dl/client.msi", {slow});
        box.on("GET", "/agent/box_pubkey", {FakeAnswer::json(200, keyAnswer())});
        Effects fx;
        VirtualClock clock;
        UpdateBannerState state(portsFor(box, fx, clock));
        run(state.check());
        // The task starts running when open() is called and is held here without being waited for,
        // so busy is already true on the next line.
        auto first = state.open();
        QVERIFY(state.busy());
        run(state.open());
        // The task can only be moved, not copied. Waiting for it shows that the second click did
        // not disturb the first road.
        run(std::move(first));
        // One download and one started installer, where two roads would have given two of each.
        QCOMPARE(box.requestsTo("/dl/client.msi").size(), 1);
        QCOMPARE(fx.started.size(), 1);
    }

    // The banner removed mid-download: nothing is written or run afterwards.
    void destroyedMidRoad()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/client/latest", {FakeAnswer::json(200, offerJson(signedOffer()))});
        FakeAnswer slow = FakeAnswer::text(200, kInstaller);
        slow.streamed = true;
        slow.pieceDelayMs = 100;
        slow.splitEvery = 8;
        box.on("GET", "/dl/client.msi", {slow});
        box.on("GET", "/agent/box_pubkey", {FakeAnswer::json(200, keyAnswer())});
        Effects fx;
        VirtualClock clock;
        // Allocated on the heap so that it can be deleted while its road is still waiting for the
        // download.
        auto *state = new UpdateBannerState(portsFor(box, fx, clock));
        run(state->check());
        // The task is kept in a variable and not waited for; the deletion then comes before the
        // delayed pieces have arrived.
        auto road = state->open();
        delete state;
        // A real wait, since the pieces are sent in real time: three with a delay of 100 ms each
        // come to about 300 ms, so 800 gives a surviving road time to save and start.
        QTest::qWait(800);
        QVERIFY(fx.saved.isEmpty());
        QVERIFY(fx.started.isEmpty());
        Q_UNUSED(road);
    }
};

// As the checks use real network requests, they need the event loop of the core application this
// macro creates; no GUI is required.
QTEST_GUILESS_MAIN(TstUpdateRoad)
#include "tst_update_road.moc"
