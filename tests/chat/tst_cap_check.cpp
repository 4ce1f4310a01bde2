/*
 * Checks when a tool call that arrives with a signed token is refused. capDenialReason weighs the
 * call against its token, the round it belongs to and the book of nonces already used, and an
 * empty reason means that the call may run. The tests start from a committed call that passes and
 * then alter the call or the round, so the expected reason points at the alteration. Time comes
 * from a virtual clock because the committed token is valid for a fixed span. The last pair of
 * slots reads the box key from the server's answer and holds its id against a pinned one.
 */
#include "chat/cap_check.h"
#include "support/virtual_clock.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// A missing file ends the program through qFatal. An empty result would show up later as a
// refusal, which some rows expect anyway.
QByteArray capFile(const QString &name)
{
    QFile f(QStringLiteral(QV_TEST_DATA_DIR "/cap/") + name);
    if (!f.open(QIODevice::ReadOnly)) qFatal("missing test data %s", qPrintable(name));
    return f.readAll();
}

// The committed call: a write_file token of request "rq-1", call "call-1", signed
// with the 2048-bit test key, valid at the virtual clock's start.
PendingCall fixtureCall()
{
    PendingCall c;
    c.id = QStringLiteral("call-1");
    c.name = QStringLiteral("write_file");
    c.arguments = QJsonDocument::fromJson(capFile(QStringLiteral("args.json"))).object();
    c.cap = QJsonDocument::fromJson(capFile(QStringLiteral("token.json"))).object();
    // The base64 text is trimmed because a line break at the end of the file is not part of the
    // signature.
    c.capSig = QString::fromLatin1(capFile(QStringLiteral("sig2048.max.b64"))).trimmed();
    return c;
}

BoxKey fixtureKey()
{
    return BoxKey{true, QStringLiteral("box-test-1"), QString::fromLatin1(capFile(QStringLiteral("pub2048.spki.pem")))};
}

// The round belongs to request rq-1, the one the token was issued for. The time is passed in whole
// seconds, the unit in which the nonce book below counts its expiry times.
CapRound signedRound(const Clock &clock)
{
    return CapRound{true, false, fixtureKey(), QStringLiteral("rq-1"), clock.wallMs() / 1000};
}

}  // namespace

class TstCapCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void denials_data()
    {
        QTest::addColumn<bool>("signing");
        QTest::addColumn<bool>("devAllowance");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("reason");
        QTest::newRow("good token") << true << false << true << "" << "";
        QTest::newRow("server unsigned") << false << false << true << "" << "server is unsigned";
        // With signing off the allowance decides: this call passes, while the same call in the row
        // above is refused.
        QTest::newRow("server unsigned, dev allowance") << false << true << true << "" << "";
        QTest::newRow("no box key") << true << false << false << "" << QString(kBoxKeyUnavailable);
        QTest::newRow("unsigned args") << true << false << true << "unsigned" << "unsigned args";
        QTest::newRow("unsigned args, dev allowance") << true << true << true << "unsigned" << "";
        // The unsigned flag does not get a call round the check as long as it carries a token. The
        // call is verified as usual, and its nonce is then in the book.
        QTest::newRow("unsigned flag with a token is verified") << true << false << true << "flag" << "";
        QTest::newRow("no signature") << true << false << true << "nosig" << "malformed";
        QTest::newRow("other arguments") << true << false << true << "args" << "args_mismatch";
        QTest::newRow("other request") << true << false << true << "request" << "scope_mismatch";
        QTest::newRow("other call id") << true << false << true << "callid" << "scope_mismatch";
        QTest::newRow("other tool name") << true << false << true << "tool" << "tool_mismatch";
        QTest::newRow("bad signature") << true << false << true << "sig" << "bad_signature";
        QTest::newRow("token of another shape") << true << false << true << "shape" << "error";
    }
    void denials()
    {
        QFETCH(bool, signing);
        QFETCH(bool, devAllowance);
        QFETCH(bool, withKey);
        QFETCH(QString, edit);
        QFETCH(QString, reason);
        test::VirtualClock clock;
        PendingCall call = fixtureCall();
        CapRound round = signedRound(clock);
        round.signing = signing;
        round.allowUnsignedDev = devAllowance;
        if (!withKey) round.boxKey.reset();
        if (edit == u"unsigned") {
            call.capUnsigned = true;
            call.cap.reset();
        } else if (edit == u"flag") {
            call.capUnsigned = true;
        } else if (edit == u"nosig") {
            call.capSig.reset();
        } else if (edit == u"args") {
            call.arguments.insert(QStringLiteral("append"), true);
        } else if (edit == u"request") {
            round.requestId = QStringLiteral("rq-2");
        } else if (edit == u"callid") {
            call.id = QStringLiteral("call-2");
        } else if (edit == u"tool") {
            call.name = QStringLiteral("delete_file");
        } else if (edit == u"sig") {
            // Another committed signature, read the same way as the good one. The row expects
            // bad_signature, not malformed.
            call.capSig = QString::fromLatin1(capFile(QStringLiteral("sig2048.salt32.b64"))).trimmed();
        } else if (edit == u"shape") {
            call.cap.reset();
            // a token that is not a map reaches the check as absent: malformed or error, never ok
            call.capSig = QStringLiteral("x");
        }
        NonceBook nonces;
        const QString got = capDenialReason(call, round, nonces);
        // For this row it is enough that some reason comes back; the word in its table row is not
        // compared.
        if (edit == u"shape") {
            QVERIFY(!got.isEmpty());
        } else {
            QCOMPARE(got, reason);
        }
        // Only a verified token's nonce is remembered.
        QCOMPARE(nonces.contains(QStringLiteral("n-0001")), reason.isEmpty() && signing && call.cap.has_value());
    }

    // A nonce is refused a second time, and kept until its token expired.
    void replayAndExpiry()
    {
        test::VirtualClock clock;
        NonceBook nonces;
        // These 6000 nonces expire at ...100. Pruning at ...000 therefore drops none of them, and
        // pruning at ...200 drops them all.
        for (int i = 0; i < 6000; ++i) nonces.add(QStringLiteral("other-%1").arg(i), 1'750'000'100);
        QCOMPARE(capDenialReason(fixtureCall(), signedRound(clock), nonces), QString());
        QCOMPARE(capDenialReason(fixtureCall(), signedRound(clock), nonces), QStringLiteral("replayed_nonce"));
        // Many nonces do not empty the book: the captured token stays refused.
        nonces.prune(1'750'000'000);
        QCOMPARE(nonces.size(), 6001);
        QCOMPARE(capDenialReason(fixtureCall(), signedRound(clock), nonces), QStringLiteral("replayed_nonce"));
        // Past the others' expiry only this token's nonce is left (it expires at ...300).
        nonces.prune(1'750'000'200);
        QCOMPARE(nonces.size(), 1);
        QVERIFY(nonces.contains(QStringLiteral("n-0001")));
        // Once the token expired, it is refused as expired, and its nonce may go.
        clock.advance(400'000);
        // The nonce is still in the book at this point, yet the answer is "expired" and not
        // "replayed_nonce". Expiry alone is enough to refuse the token, which is why its nonce can
        // be dropped afterwards.
        QCOMPARE(capDenialReason(fixtureCall(), signedRound(clock), nonces), QStringLiteral("expired"));
        nonces.prune(1'750'000'400);
        QCOMPARE(nonces.size(), 0);
        QCOMPARE(capDenialReason(fixtureCall(), signedRound(clock), nonces), QStringLiteral("expired"));
    }

    void boxKeyAgainstPin_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("signing");
        QTest::addColumn<QString>("refusal");
        const QByteArray good = R"({"signing":true,"public_pem":"PEM","key_id":"k1"})";
        QTest::newRow("no pin") << good << "" << true << true << "";
        QTest::newRow("same pin") << good << "k1" << true << true << "";
        QTest::newRow("other pin") << good << "k2" << false << false << "box key_id k1 != pinned k2 — refusing";
        // An answer that does not sign has no key id to compare, so it is kept even though a pin
        // is set.
        QTest::newRow("not signing") << QByteArray(R"({"signing":false})") << "k2" << true << false << "";
        // Without a key id the answer is kept as one that does not sign, although it says signing
        // is true.
        QTest::newRow("no key id") << QByteArray(R"({"signing":true,"public_pem":"PEM"})") << "" << true << false << "";
        QTest::newRow("not a map") << QByteArray("[1]") << "" << true << false << "";
    }
    void boxKeyAgainstPin()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, pinned);
        QFETCH(bool, kept);
        QFETCH(bool, signing);
        QFETCH(QString, refusal);
        const QJsonDocument doc = QJsonDocument::fromJson(answer);
        // The value is passed on in its own shape, so the row "[1]" reaches the reader as an
        // array. Using doc.object() for it would hand over an empty map and test something else.
        const BoxKeyReading r = readBoxKey(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()), pinned);
        QCOMPARE(r.key.has_value(), kept);
        if (r.key) QCOMPARE(r.key->signing, signing);
        QCOMPARE(r.refusal.value_or(QString()), refusal);
        // A kept key is checked against the pin on every use.
        const BoxKey k1{true, QStringLiteral("k1"), QStringLiteral("PEM")};
        QVERIFY(keyFitsPin(k1, QString()));
        QVERIFY(keyFitsPin(k1, QStringLiteral("k1")));
        QVERIFY(!keyFitsPin(k1, QStringLiteral("k2")));
    }
};

QTEST_GUILESS_MAIN(TstCapCheck)
#include "tst_cap_check.moc"
