/*
 * Decides whether a client tool call may run by checking the signed capability that comes with it.
 * An endpoint answer becomes a BoxKey, held against a pinned id, and that key goes into the round
 * data. capDenialReason settles unsigned cases first and then hands the token to verifyCap, with
 * the NonceBook carrying accepted nonces from one call to the next. An empty reason means the call
 * may go on, and the other reasons can be worded through deniedText.
 */
#include "chat/cap_check.h"

#include "core/json_util.h"
#include "tools/capverify.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>
#include <limits>

namespace qv {

QJsonObject BoxKey::toJson() const
{
    if (!signing) return QJsonObject{{QStringLiteral("signing"), false}};
    return QJsonObject{{QStringLiteral("signing"), true}, {QStringLiteral("keyId"), keyId}, {QStringLiteral("pubPem"), pubPem}};
}

QString keyMismatchText(const QString &keyId, const QString &pinnedKeyId)
{
    return QStringLiteral("box key_id ") + keyId + QStringLiteral(" != pinned ") + pinnedKeyId + QStringLiteral(" — refusing");
}

bool keyFitsPin(const BoxKey &key, const QString &pinnedKeyId)
{
    return !key.signing || pinnedKeyId.isEmpty() || key.keyId == pinnedKeyId;
}

BoxKeyReading readBoxKey(const QJsonValue &answer, const QString &pinnedKeyId)
{
    const QJsonObject o = answer.toObject();
    const QJsonValue pem = o.value(QLatin1String("public_pem"));
    const QJsonValue id = o.value(QLatin1String("key_id"));
    // "signing" must be the JSON value true, so 1 or "true" does not count. Without it, or with
    // either field absent, the answer reads as a box that does not sign rather than as a refusal.
    if (o.value(QLatin1String("signing")) == QJsonValue(true) && json::isPresent(pem) && json::isPresent(id)) {
        const QString keyId = json::textForm(id);
        if (!pinnedKeyId.isEmpty() && keyId != pinnedKeyId) return {std::nullopt, keyMismatchText(keyId, pinnedKeyId)};
        return {BoxKey{true, keyId, json::textForm(pem)}, std::nullopt};
    }
    return {BoxKey{}, std::nullopt};
}

void NonceBook::add(const QString &nonce, qint64 expSeconds) { m_expiry.insert(nonce, expSeconds); }

void NonceBook::prune(qint64 nowSeconds)
{
    // The comparison is strict: a nonce with expiry 100 is still held at second 100 and goes at
    // 101.
    m_expiry.removeIf([nowSeconds](const QHash<QString, qint64>::iterator &it) { return it.value() < nowSeconds; });
}

qint64 tokenExpirySeconds(const QJsonObject &cap)
{
    const QJsonValue v = cap.value(QLatin1String("exp"));
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isnan(d)) return 0;
        const qint64 whole = v.toInteger(0);
        // toInteger gives back its default for a number that is not whole, so two different
        // defaults tell a real 0 from a failed reading. For 1700000000.5 the calls give 0 and 1,
        // and the code goes on to truncate to 1700000000.
        if (whole != 0 || v.toInteger(1) == 0) return whole;
        const double t = std::trunc(d);
        // Limits are tested before the cast, because converting an out-of-range double to qint64
        // is undefined behaviour.
        if (!(t >= -9223372036854775808.0)) return std::numeric_limits<qint64>::min();
        if (t >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
        return qint64(t);
    }
    bool ok = false;
    const qint64 n = json::textForm(v).trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

QString capDenialReason(const PendingCall &call, const CapRound &round, NonceBook &nonces)
{
    if (!round.signing) return round.allowUnsignedDev ? QString() : QStringLiteral("server is unsigned");
    // A call marked unsigned that still carries a token is not settled here; its token goes
    // through the verifier.
    if (call.capUnsigned && !call.cap) return round.allowUnsignedDev ? QString() : QStringLiteral("unsigned args");
    if (!round.boxKey || !round.boxKey->signing) return kBoxKeyUnavailable;

    // The verifier keeps its own set; it sees only this token's nonce, present
    // when the book already holds it, and adds it when the token holds.
    const QJsonObject cap = call.cap.value_or(QJsonObject());
    const QJsonValue nonceValue = cap.value(QLatin1String("nonce"));
    const QString nonce = nonceValue.isString() ? nonceValue.toString() : QString();
    QSet<QString> seen;
    if (nonceValue.isString() && nonces.contains(nonce)) seen.insert(nonce);
    const QString scope = call.id.value_or(call.name);
    const CapResult result = verifyCap(call.cap ? QJsonValue(*call.cap) : QJsonValue(QJsonValue::Undefined), call.capSig,
                                       call.arguments, scope, round.boxKey->keyId, round.boxKey->pubPem,
                                       round.requestId, seen, call.name, round.nowSeconds);
    if (!result.ok) return result.reason.isEmpty() ? QStringLiteral("error") : result.reason;
    // The nonce is booked only after the token held, so a refused call does not use it up.
    if (nonceValue.isString() && !nonces.contains(nonce)) nonces.add(nonce, tokenExpirySeconds(cap));
    return {};
}

bool tokenCoversOutside(const PendingCall &call)
{
    if (!call.cap) return false;
    const QJsonValue signedList = call.cap->value(QLatin1String("outside_approved"));
    if (!signedList.isArray()) return false;
    const QJsonArray entries = signedList.toArray();
    // With equal sizes and an index-by-index comparison, a missing, extra or reordered path fails;
    // two empty lists match.
    if (entries.size() != call.outsideApproved.size()) return false;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue entry = entries.at(i);
        if (!entry.isString() || entry.toString() != call.outsideApproved.at(i)) return false;
    }
    return true;
}

QString deniedText(const QString &reason) { return QStringLiteral("DENIED: capability token ") + reason; }

}  // namespace qv
