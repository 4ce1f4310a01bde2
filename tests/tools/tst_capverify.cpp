/*
 * Drives verifyCap, which decides whether one tool call may run, and verifySignedObject, the
 * signature check beneath it. initTestCase loads one token, its arguments, a public key and a
 * signature, and the tests work on copies, so the slots don't depend on each other's edits. An
 * edited token is either checked with the old signature, to show that the signature covers the
 * change, or signed again first, so that the checks after the signature get their turn. Each call
 * takes a set of seen nonces that verifyCap adds to when a token with a text nonce passes. A test
 * that presents the same nonce twice must empty the set in between, unless replay is what it
 * tests.
 */
#include "support/cap_signer.h"
#include "support/virtual_clock.h"
#include "tools/canonical.h"
#include "tools/capverify.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <openssl/rsa.h>

#include <functional>

using namespace qv;

namespace {

// Text that does not parse gives an empty object, not an error. initTestCase looks for that on the
// token.
QJsonObject object(const QString &name) { return QJsonDocument::fromJson(test::capData(name)).object(); }

// A value that differs from v.
QJsonValue changed(const QJsonValue &v)
{
    // The value keeps its JSON type in the named cases, so a failed signature comes from the
    // content and not from a change of type. Null has no neighbouring value and becomes a text.
    switch (v.type()) {
    case QJsonValue::String: return v.toString() + QStringLiteral("x");
    // A step of 1 keeps a whole number whole: 1 becomes 2. A fraction would be refused by the
    // canonical encoding, and the signature check would then fail for another reason than the
    // changed value.
    case QJsonValue::Double: return v.toDouble() + 1;
    case QJsonValue::Bool: return !v.toBool();
    case QJsonValue::Object: {
        QJsonObject o = v.toObject();
        o.insert(QStringLiteral("extra"), 1);
        return o;
    }
    case QJsonValue::Array: {
        QJsonArray a = v.toArray();
        a.append(0);
        return a;
    }
    default: return QStringLiteral("changed");
    }
}

using Edit = std::function<void(QJsonObject &)>;

}  // namespace

// The members are filled once and read by every test after that. A test that wrote to them would
// change the outcome of those that run later, so edits go to local copies.
class TestCapVerify : public QObject {
    Q_OBJECT

    // Now is 1,750,000,000 s on this clock; the fixture token runs from
    // 1,749,999,990 to 1,750,000,300.
    test::VirtualClock m_clock;
    QJsonObject m_token;
    QJsonObject m_args;
    // The public half of key2048.pem, which is why tokens signed with that file in these tests
    // pass against it.
    QString m_pub;
    // Belongs to m_token exactly as loaded. Any edit to the token needs a new signature, or the
    // result is bad_signature.
    QString m_sig;

    // verifyCap for the fixture call, with the given token and signature.
    CapResult check(const QJsonValue &token, const std::optional<QString> &sig, QSet<QString> &seen,
                    const QJsonObject &args, const std::optional<QString> &keyId = QStringLiteral("box-test-1"))
    {
        // The call id, request id and tool name are those the fixture token was issued for, so a
        // mismatch can only come from the token passed in. The clock counts milliseconds and
        // verifyCap takes whole seconds, hence the division.
        return verifyCap(token, sig, args, QStringLiteral("call-1"), keyId, m_pub, QStringLiteral("rq-1"), seen,
                         QStringLiteral("write_file"), m_clock.wallMs() / 1000);
    }
    // A token edited and signed again with the test key.
    CapResult checkEdited(const Edit &edit, QSet<QString> &seen)
    {
        QJsonObject token = m_token;
        edit(token);
        QString sig = m_sig;  // a token the encoding refuses cannot be signed: keep the old signature
        try {
            // Signing encodes the token first, and the encoding throws on a fraction. With the
            // exception caught, verifyCap still gets to see such a token and must answer
            // bad_signature by itself.
            sig = test::signCanonical(QStringLiteral("key2048.pem"), token);
        } catch (const CanonicalError &) {
        }
        return check(token, sig, seen, m_args);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_token = object(QStringLiteral("token.json"));
        m_args = object(QStringLiteral("args.json"));
        m_pub = test::capText(QStringLiteral("pub2048.spki.pem"));
        m_sig = test::capText(QStringLiteral("sig2048.max.b64"));
        QVERIFY(!m_token.isEmpty());
        // The rows below hold literal times worked out from this start. If the clock began
        // elsewhere, boundary rows such as "exp now" would fail with no hint of the cause.
        QCOMPARE(m_clock.wallMs(), qint64(1'750'000'000'000));
    }

    // Signatures made by the openssl command line.
    void knownAnswers_data()
    {
        // Qt Test stores a plain character literal streamed into a row as a QString, so the file
        // names and reasons need columns of that type.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sig");
        QTest::addColumn<bool>("valid");
        QTest::newRow("2048 SPKI, max salt") << "pub2048.spki.pem" << "sig2048.max.b64" << true;
        QTest::newRow("2048 PKCS#1, max salt") << "pub2048.pkcs1.pem" << "sig2048.max.b64" << true;
        // A modulus of 2049 bits takes 257 bytes, while the PSS encoded message has 2048 bits and
        // fits in 256. The two lengths are equal for 2048 bits, so only this key shows code that
        // mixes them up.
        QTest::newRow("2049 SPKI, max salt") << "pub2049.spki.pem" << "sig2049.max.b64" << true;
        QTest::newRow("2049 PKCS#1, max salt") << "pub2049.pkcs1.pem" << "sig2049.max.b64" << true;
        // The signature is good PSS, but its salt is shorter than the longest that fits. The
        // verifier takes only the maximum and must not work out the length from the signature.
        QTest::newRow("2048, salt 32") << "pub2048.spki.pem" << "sig2048.salt32.b64" << false;
        QTest::newRow("2048 PKCS#1, salt 32") << "pub2048.pkcs1.pem" << "sig2048.salt32.b64" << false;
        QTest::newRow("2049, salt 32") << "pub2049.spki.pem" << "sig2049.salt32.b64" << false;
        QTest::newRow("other key") << "pub2049.spki.pem" << "sig2048.max.b64" << false;
        // The smallest key that can work with a 32-byte digest. PSS encodes into one bit less than
        // the modulus: 265 bits need 34 bytes, which is digest 32 + salt 0 + 2 fixed bytes. The
        // maximum salt is then 0, so salt 0 is right here.
        QTest::newRow("266 bits, salt 0") << "pub266.pkcs1.pem" << "sig266.salt0.b64" << true;
        // One bit less leaves 264 bits, or 33 bytes, and the 34 no longer fit. The verifier must
        // return false before it computes a negative salt length.
        QTest::newRow("265 bits never verifies") << "pub265.pkcs1.pem" << "sig266.salt0.b64" << false;
    }
    void knownAnswers()
    {
        QFETCH(QString, key);
        QFETCH(QString, sig);
        QFETCH(bool, valid);
        QCOMPARE(verifySignedObject(test::capText(key), m_token, test::capText(sig)), valid);
    }

    void fixtureTokenPasses()
    {
        QSet<QString> seen;
        QCOMPARE(check(m_token, m_sig, seen, m_args), (CapResult{true, QStringLiteral("ok")}));
        // The pass leaves the token's nonce in the caller's set. Without the clear that follows,
        // the second check of the same token would end in replayed_nonce.
        QCOMPARE(seen, QSet<QString>{QStringLiteral("n-0001")});
        // Same key in the other PEM form, and no expected key id.
        seen.clear();
        const CapResult r = verifyCap(m_token, m_sig, m_args, QStringLiteral("call-1"), std::nullopt,
                                      test::capText(QStringLiteral("pub2048.pkcs1.pem")), QStringLiteral("rq-1"), seen,
                                      QStringLiteral("write_file"), m_clock.wallMs() / 1000);
        QCOMPARE(r.reason, QStringLiteral("ok"));
    }

    // Every member of the signed token changed, one added, one removed: the
    // signature fails (and verifyCap stops at the signature or earlier).
    void everyMemberIsSigned()
    {
        const QStringList keys = m_token.keys();
        for (const QString &key : keys) {
            QJsonObject t = m_token;
            t.insert(key, changed(t.value(key)));
            // Asked directly, because verifyCap can stop before it reaches the signature. A
            // changed "v", for instance, ends as bad_version there and would not show that the
            // signature covers "v".
            QVERIFY2(!verifySignedObject(m_pub, t, m_sig), qPrintable(key));
            QSet<QString> seen;
            const CapResult r = check(t, m_sig, seen, m_args);
            QVERIFY2(!r.ok, qPrintable(key));
            // These are the only reasons that may come up to and including the signature check. A
            // tool_mismatch or expired here would mean that verifyCap acted on a member before the
            // signature had vouched for it.
            QVERIFY2(QStringList({"bad_version", "key_id_mismatch", "bad_signature"}).contains(r.reason), qPrintable(key + r.reason));
            QVERIFY(seen.isEmpty());

            QJsonObject removed = m_token;
            removed.remove(key);
            QVERIFY2(!verifySignedObject(m_pub, removed, m_sig), qPrintable(key));
        }
        QJsonObject added = m_token;
        added.insert(QStringLiteral("zz"), 0);
        QVERIFY(!verifySignedObject(m_pub, added, m_sig));
    }

    // Broken signatures and keys fail closed, without raising.
    void failsClosed_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sig");
        const QString pub = test::capText(QStringLiteral("pub2048.spki.pem"));
        const QString sig = test::capText(QStringLiteral("sig2048.max.b64"));
        // Decoded once so that rows can damage the bytes and encode them again. The base64 is then
        // well formed, and the row tests the signature itself.
        const QByteArray raw = QByteArray::fromBase64(sig.toLatin1());
        // RSA needs a signature exactly as long as the modulus, 256 bytes for this key. This row
        // is one byte short at the end, the next one byte too long.
        QTest::newRow("truncated signature") << pub << QString::fromLatin1(raw.left(raw.size() - 1).toBase64());
        QTest::newRow("signature with a byte more") << pub << QString::fromLatin1((raw + '\0').toBase64());
        QTest::newRow("leading zero byte dropped") << pub << QString::fromLatin1(raw.mid(1).toBase64());
        // Flips the lowest bit of byte 100 and keeps the length, so only the RSA and PSS check can
        // notice it.
        QTest::newRow("flipped bit") << pub << QString::fromLatin1(QByteArray(raw).replace(100, 1, QByteArray(1, char(raw.at(100) ^ 1))).toBase64());
        QTest::newRow("bad base64 character") << pub << QString(sig).replace(10, 1, QStringLiteral("*"));
        // A lenient decoder, such as Qt's default one, skips the space and gets the correct
        // signature back. The row fails only if the decoding is strict.
        QTest::newRow("base64 with spaces") << pub << QString(sig).insert(20, QStringLiteral(" "));
        QTest::newRow("base64 cut mid-quantum") << pub << sig.left(sig.size() - 3);
        QTest::newRow("non-ASCII in base64") << pub << QString(sig).replace(10, 1, QStringLiteral("\u00e9"));
        QTest::newRow("signature not base64 at all") << pub << QStringLiteral("not a signature");
        QTest::newRow("empty signature") << pub << QString();
        QTest::newRow("PEM garbage body") << QStringLiteral("-----BEGIN PUBLIC KEY-----\nZ2FyYmFnZSBnYXJiYWdl\n-----END PUBLIC KEY-----\n") << sig;
        QTest::newRow("PEM bad base64") << QStringLiteral("-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n") << sig;
        QTest::newRow("PEM without end") << pub.left(pub.indexOf(QStringLiteral("-----END"))) << sig;
        QTest::newRow("PEM end label differs") << QString(pub).replace(QStringLiteral("END PUBLIC"), QStringLiteral("END PRIVATE")) << sig;
        // The two bytes are added between decoding and encoding again, so labels and base64 stay
        // well formed. What must be refused is data left over after the key structure.
        QTest::newRow("PEM with trailing DER garbage") << QStringLiteral("-----BEGIN PUBLIC KEY-----\n")
            + QString::fromLatin1((QByteArray::fromBase64(pub.section(QLatin1Char('\n'), 1, -2).toLatin1()) + "xx").toBase64())
            + QStringLiteral("\n-----END PUBLIC KEY-----\n") << sig;
        // The BEGIN line and its newline take 27 characters, so position 60 lies inside the body
        // and both labels survive.
        QTest::newRow("PEM body cut") << QString(pub).remove(60, 40) << sig;
        QTest::newRow("no PEM at all") << QStringLiteral("ssh-rsa AAAA") << sig;
        QTest::newRow("empty key") << QString() << sig;
        // This file holds the key that matches the signature, public numbers included. It must
        // still be refused, as a public key is expected.
        QTest::newRow("private key given") << test::capText(QStringLiteral("key2048.pem")) << sig;
        QTest::newRow("265-bit key") << test::capText(QStringLiteral("pub265.pkcs1.pem")) << test::capText(QStringLiteral("sig266.salt0.b64"));
    }
    void failsClosed()
    {
        QFETCH(QString, key);
        QFETCH(QString, sig);
        QVERIFY(!verifySignedObject(key, m_token, sig));
        QSet<QString> seen;
        const CapResult r = verifyCap(m_token, sig, m_args, QStringLiteral("call-1"), QStringLiteral("box-test-1"), key,
                                      QStringLiteral("rq-1"), seen, QStringLiteral("write_file"), m_clock.wallMs() / 1000);
        QVERIFY(!r.ok);
        // An empty signature counts as absent and is reported before any check of the token. The
        // other rows reach the signature check, because the version and key id are right, and a
        // broken key gives the same reason there as a broken signature.
        QCOMPARE(r.reason, sig.isEmpty() ? QStringLiteral("malformed") : QStringLiteral("bad_signature"));
        QVERIFY(seen.isEmpty());
    }

    // A signature made in-process with another salt length fails.
    void otherSaltLengths_data()
    {
        QTest::addColumn<int>("salt");
        QTest::newRow("0") << 0;
        QTest::newRow("32") << 32;
        // With a 32-byte digest the longest salt for 2048 bits is 256 - 32 - 2 = 222 bytes, so
        // this is one short of it. It catches a verifier that accepts nearly the maximum.
        QTest::newRow("221") << 221;
        // OpenSSL's constant is a negative marker for "as long as fits", not a number of bytes, so
        // it cannot equal one of the literal lengths above.
        QTest::newRow("max") << int(RSA_PSS_SALTLEN_MAX);
    }
    void otherSaltLengths()
    {
        QFETCH(int, salt);
        const QString sig = test::signCanonical(QStringLiteral("key2048.pem"), m_token, salt);
        QCOMPARE(verifySignedObject(m_pub, m_token, sig), salt == RSA_PSS_SALTLEN_MAX);
    }

    // The checks in their order: the first failing one decides.
    void checkOrder_data()
    {
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("reason");
        // The edit runs after this function has returned, so key and value are captured by copy. A
        // reference would dangle by then.
        const auto set = [](const char *key, QJsonValue v) -> Edit {
            return [k = QString::fromLatin1(key), v](QJsonObject &t) { t.insert(k, v); };
        };
        const auto drop = [](const char *key) -> Edit { return [k = QString::fromLatin1(key)](QJsonObject &t) { t.remove(k); }; };
        QTest::newRow("unchanged") << Edit([](QJsonObject &) {}) << "ok";
        QTest::newRow("v as text") << set("v", QStringLiteral("1")) << "bad_version";
        QTest::newRow("v 2") << set("v", 2) << "bad_version";
        // JSON does not tell 1.0 from 1, and the canonical text is "1" for both, so the version
        // still matches.
        QTest::newRow("v 1.0") << set("v", 1.0) << "ok";
        QTest::newRow("v missing") << drop("v") << "bad_version";
        QTest::newRow("typ wrong") << set("typ", QStringLiteral("quorvane.token")) << "bad_version";
        QTest::newRow("key id differs") << set("key_id", QStringLiteral("box-other")) << "key_id_mismatch";
        QTest::newRow("key id missing") << drop("key_id") << "key_id_mismatch";
        QTest::newRow("key id as number") << set("key_id", 1) << "key_id_mismatch";
        QTest::newRow("tool differs") << set("tool", QStringLiteral("read_file")) << "tool_mismatch";
        // Two things are wrong at once, and the reason shows which is looked at first: the tool
        // comes before the expiry.
        QTest::newRow("wrong tool and expired") << Edit([](QJsonObject &t) {
            t.insert(QStringLiteral("tool"), QStringLiteral("shell"));
            t.insert(QStringLiteral("exp"), 1);
        }) << "tool_mismatch";
        QTest::newRow("args hash differs") << set("args_hash", QStringLiteral("sha256:00")) << "args_mismatch";
        QTest::newRow("request id differs") << set("request_id", QStringLiteral("rq-2")) << "scope_mismatch";
        QTest::newRow("call id differs") << set("call_id", QStringLiteral("call-2")) << "scope_mismatch";
        QTest::newRow("call id as number") << set("call_id", 1) << "scope_mismatch";
        QTest::newRow("iat 100 s ahead") << set("iat", 1'750'000'100) << "not_yet_valid";
        // With the next row this pins the allowance for a clock that runs ahead: an issue time up
        // to and including now + 60 s passes, and now + 61 s does not.
        QTest::newRow("iat 61 s ahead") << set("iat", 1'750'000'061) << "not_yet_valid";
        QTest::newRow("iat 60 s ahead") << set("iat", 1'750'000'060) << "ok";
        QTest::newRow("iat missing") << drop("iat") << "ok";
        // Text that holds a number is read as that number. Ignoring it, as a missing iat is
        // ignored, would let this token pass.
        QTest::newRow("iat as text ahead") << set("iat", QStringLiteral("1750000100")) << "not_yet_valid";
        // A fraction anywhere in the token has no canonical form, so it can never be signed.
        QTest::newRow("iat fraction") << set("iat", 1'750'000'060.9) << "bad_signature";
        // 1e300 is a whole number, so it can be encoded and signed, but it does not fit in 64
        // bits. It must count as far in the future and not wrap round to a small or negative time.
        // The next row is the same for the past.
        QTest::newRow("iat huge") << set("iat", 1e300) << "not_yet_valid";
        QTest::newRow("iat hugely negative") << set("iat", -1e300) << "ok";
        // Unlike iat, exp is required: if it is missing or cannot be read as a number, the token
        // counts as expired.
        QTest::newRow("exp missing") << drop("exp") << "expired";
        // Expiry gets no allowance, unlike the issue time. The second named by exp is still valid
        // and the one after it is not.
        QTest::newRow("exp one second ago") << set("exp", 1'749'999'999) << "expired";
        QTest::newRow("exp now") << set("exp", 1'750'000'000) << "ok";
        QTest::newRow("exp as text") << set("exp", QStringLiteral("1750000300")) << "ok";
        QTest::newRow("exp unreadable text") << set("exp", QStringLiteral("soon")) << "expired";
        QTest::newRow("exp true") << set("exp", true) << "expired";
        QTest::newRow("no nonce") << drop("nonce") << "ok";
        // Only a text nonce counts as one. A number is treated like no nonce at all, and the token
        // can then be used again.
        QTest::newRow("nonce not text") << set("nonce", 7) << "ok";
        QTest::newRow("fraction in token") << set("aud", 0.5) << "bad_signature";
    }
    void checkOrder()
    {
        QFETCH(Edit, edit);
        QFETCH(QString, reason);
        QSet<QString> seen;
        const CapResult r = checkEdited(edit, seen);
        QCOMPARE(r.reason, reason);
        QCOMPARE(r.ok, reason == QLatin1String("ok"));
        if (!r.ok) QVERIFY(seen.isEmpty());
    }

    void malformedAndErrors()
    {
        QSet<QString> seen;
        // A token or signature that is absent gives malformed; a token that is present but not an
        // object gives error.
        QCOMPARE(check(QJsonValue(), m_sig, seen, m_args).reason, QStringLiteral("malformed"));
        QCOMPARE(check(QJsonValue(QJsonValue::Null), m_sig, seen, m_args).reason, QStringLiteral("malformed"));
        QCOMPARE(check(m_token, std::nullopt, seen, m_args).reason, QStringLiteral("malformed"));
        QCOMPARE(check(m_token, QString(), seen, m_args).reason, QStringLiteral("malformed"));
        QCOMPARE(check(QJsonValue(QStringLiteral("token")), m_sig, seen, m_args).reason, QStringLiteral("error"));
        QCOMPARE(check(QJsonArray{1}, m_sig, seen, m_args).reason, QStringLiteral("error"));
        // Arguments the canonical encoding refuses.
        QJsonObject args = m_args;
        // 2.5 has no canonical form, so the arguments cannot be hashed. verifyCap must turn that
        // exception into a refusal, since one that escaped would end the test.
        args.insert(QStringLiteral("ratio"), 2.5);
        QCOMPARE(check(m_token, m_sig, seen, args), (CapResult{false, QStringLiteral("error")}));
        QVERIFY(seen.isEmpty());
        // 2.0 hashes as 2: the fixture's "lines" [1,2,3] written as floats still match.
        QJsonObject floats = m_args;
        floats.insert(QStringLiteral("lines"), QJsonArray{1.0, 2.0, 3.0});
        QCOMPARE(check(m_token, m_sig, seen, floats).reason, QStringLiteral("ok"));
    }

    void expectedKeyIdSkipped()
    {
        QJsonObject token = m_token;
        token.remove(QStringLiteral("key_id"));
        const QString sig = test::signCanonical(QStringLiteral("key2048.pem"), token);
        QSet<QString> seen;
        // An empty expected id means the same as none: key ids are not compared, and a token
        // without key_id passes. The set is cleared before the next check because the nonce is the
        // same.
        QCOMPARE(check(token, sig, seen, m_args, QString()).reason, QStringLiteral("ok"));
        seen.clear();
        QCOMPARE(check(token, sig, seen, m_args, std::nullopt).reason, QStringLiteral("ok"));
        seen.clear();
        // Leaves out the last argument, so check expects "box-test-1" and the missing member is
        // now a mismatch.
        QCOMPARE(check(token, sig, seen, m_args).reason, QStringLiteral("key_id_mismatch"));
    }

    void replay()
    {
        QSet<QString> seen;
        QCOMPARE(check(m_token, m_sig, seen, m_args).reason, QStringLiteral("ok"));
        // Everything but the nonce is still right, so only the set filled by the first call can
        // cause this refusal. The set belongs to the caller, and replay is noticed only while the
        // same one is passed.
        QCOMPARE(check(m_token, m_sig, seen, m_args), (CapResult{false, QStringLiteral("replayed_nonce")}));
        QCOMPARE(seen.size(), 1);

        // Without a nonce, the same token passes every time.
        QJsonObject plain = m_token;
        plain.remove(QStringLiteral("nonce"));
        // Removing a member changes the signed bytes, so the old signature would fail before the
        // nonce is looked at.
        const QString plainSig = test::signCanonical(QStringLiteral("key2048.pem"), plain);
        for (int i = 0; i < 3; ++i) QCOMPARE(check(plain, plainSig, seen, m_args).reason, QStringLiteral("ok"));
        QCOMPARE(seen.size(), 1);
    }

    // A token that failed a later check leaves its nonce unrecorded.
    void failedTokenLeavesNonce_data()
    {
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("reason");
        // Each edit is signed again, so the signature holds and the named later check is the one
        // that refuses.
        QTest::newRow("args mismatch") << Edit([](QJsonObject &t) { t.insert(QStringLiteral("args_hash"), QStringLiteral("sha256:00")); }) << "args_mismatch";
        QTest::newRow("expired") << Edit([](QJsonObject &t) { t.insert(QStringLiteral("exp"), 5); }) << "expired";
        QTest::newRow("not yet valid") << Edit([](QJsonObject &t) { t.insert(QStringLiteral("iat"), 1'760'000'000); }) << "not_yet_valid";
        QTest::newRow("scope") << Edit([](QJsonObject &t) { t.insert(QStringLiteral("request_id"), QStringLiteral("rq-9")); }) << "scope_mismatch";
    }
    void failedTokenLeavesNonce()
    {
        QFETCH(Edit, edit);
        QFETCH(QString, reason);
        QSet<QString> seen;
        QCOMPARE(checkEdited(edit, seen).reason, reason);
        // Recording the nonce too early would let a refused token use it up, and the genuine token
        // with the same nonce would then fail as a replay. The last two checks show that it still
        // passes and is recorded only then.
        QVERIFY(seen.isEmpty());
        // A bad signature over the same nonce does not record it either.
        QCOMPARE(check(m_token, test::capText(QStringLiteral("sig2048.salt32.b64")), seen, m_args).reason, QStringLiteral("bad_signature"));
        QVERIFY(seen.isEmpty());
        QCOMPARE(check(m_token, m_sig, seen, m_args).reason, QStringLiteral("ok"));
        QVERIFY(seen.contains(QStringLiteral("n-0001")));
    }
    // The test signer's calls pass the client's check as the appliance's would,
    // each with a nonce of its own; a call changed after signing does not.
    void signerCallsVerify()
    {
        const test::CapSigner signer(m_clock);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("a.txt")}};
        QSet<QString> seen;
        for (int i = 0; i < 2; ++i) {
            // Both rounds ask for the same call, so the signer has to make the difference. A
            // repeated nonce would give replayed_nonce in the second round, and a missing one
            // would leave fewer than two entries in the set.
            const QJsonObject call = signer.signedCall(QStringLiteral("rq-7"), QStringLiteral("c1"), QStringLiteral("read_file"), args);
            const CapResult r = verifyCap(call.value(QStringLiteral("cap")), call.value(QStringLiteral("cap_sig")).toString(),
                                          call.value(QStringLiteral("arguments")).toObject(), call.value(QStringLiteral("id")).toString(),
                                          signer.keyId(), signer.publicKeyPem(), QStringLiteral("rq-7"), seen,
                                          call.value(QStringLiteral("name")).toString(), m_clock.wallMs() / 1000);
            QCOMPARE(r.reason, QStringLiteral("ok"));
        }
        QCOMPARE(seen.size(), 2);
        const QJsonObject call = signer.signedCall(QStringLiteral("rq-7"), QStringLiteral("c2"), QStringLiteral("read_file"), args);
        const QJsonObject other{{QStringLiteral("path"), QStringLiteral("b.txt")}};
        // Token and signature are untouched and still verify. The refusal comes from hashing the
        // arguments actually passed, "b.txt", against the hash signed for "a.txt".
        QCOMPARE(verifyCap(call.value(QStringLiteral("cap")), call.value(QStringLiteral("cap_sig")).toString(), other,
                           QStringLiteral("c2"), signer.keyId(), signer.publicKeyPem(), QStringLiteral("rq-7"), seen,
                           QStringLiteral("read_file"), m_clock.wallMs() / 1000).reason,
                 QStringLiteral("args_mismatch"));
    }
};

// Runs the slots under a core application, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCapVerify)
#include "tst_capverify.moc"
