/*
 * Judges an update answer and turns it into something the client can act on. An answer passes
 * offerFromAnswer only with a version that isNewer ranks above the running one, and offerAddress
 * then resolves its address text against the appliance's base. The functions hold no state and
 * report bad input as none or false, so a caller has to test each result before using it.
 */
#include "chat/update_offer.h"

#include "core/answer_bounds.h"
#include "core/json_util.h"

#include <QRegularExpression>

namespace qv {

std::optional<QList<qint64>> parseVersion(const std::optional<QString> &text)
{
    if (!text) return std::nullopt;
    QString t = text->trimmed();
    if (t.startsWith(QLatin1Char('v')) || t.startsWith(QLatin1Char('V'))) t.remove(0, 1);
    static const QRegularExpression shape(QStringLiteral("\\A[0-9]+(\\.[0-9]+){1,3}\\z"));
    if (!shape.match(t).hasMatch()) return std::nullopt;
    QList<qint64> numbers;
    for (const QString &part : t.split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 n = part.toLongLong(&ok);
        if (!ok) return std::nullopt;  // more digits than a number holds
        numbers.append(n);
    }
    return numbers;
}

bool isNewer(const std::optional<QString> &offered, const std::optional<QString> &current)
{
    const auto a = parseVersion(offered);
    const auto b = parseVersion(current);
    if (!a || !b) return false;
    const qsizetype n = std::max(a->size(), b->size());
    for (qsizetype i = 0; i < n; ++i) {
        // Missing trailing numbers count as 0, so "1.2" and "1.2.0" are equal. Parts compare as
        // numbers from the left: "1.10" is newer than "1.9" because 10 > 9.
        const qint64 x = i < a->size() ? a->at(i) : 0;
        const qint64 y = i < b->size() ? b->at(i) : 0;
        if (x != y) return x > y;
    }
    return false;
}

namespace {

std::optional<QString> textField(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // A missing key and a null both become none, which isSigned then treats as an absent field.
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return json::textForm(v);
}

}  // namespace

UpdateOffer UpdateOffer::fromJson(const QJsonObject &o)
{
    UpdateOffer offer;
    offer.version = textField(o, "version");
    offer.url = textField(o, "url");
    offer.filename = textField(o, "filename");
    offer.sha256 = textField(o, "sha256");
    offer.sig = textField(o, "sig");
    offer.keyId = textField(o, "key_id");
    return offer;
}

bool UpdateOffer::isSigned() const { return sha256 && sig && keyId && filename; }

QJsonObject UpdateOffer::signedObject() const
{
    // These key names are part of what is signed, so renaming one makes verification fail. The
    // version is not required by isSigned; without one, "v" holds an empty text.
    return QJsonObject{{QStringLiteral("fn"), filename.value_or(QString())},
                       {QStringLiteral("sha256"), sha256.value_or(QString())},
                       {QStringLiteral("v"), version.value_or(QString())},
                       {QStringLiteral("key_id"), keyId.value_or(QString())}};
}

std::optional<UpdateOffer> offerFromAnswer(int status, const QByteArray &body, const QString &current)
{
    if (status != 200) return std::nullopt;
    // Read as every answer of the appliance: its parse cost estimated first.
    const std::optional<QJsonValue> parsed = parsedAnswerTextIfAny(body);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const QJsonObject o = parsed->toObject();
    // Only the JSON value true counts; the text "true" or the number 1 gives no offer.
    if (o.value(QLatin1String("available")) != QJsonValue(true)) return std::nullopt;
    UpdateOffer offer = UpdateOffer::fromJson(o);
    // A missing or unreadable version is not newer, so an offer returned from here has a version
    // that parses.
    if (!isNewer(offer.version, current)) return std::nullopt;
    return offer;
}

bool isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    // The same characters are refused on every platform, so a backslash fails on Linux too.
    for (const QChar c : name)
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':') || c.unicode() == 0) return false;
    return true;
}

namespace {

bool isWebAddress(const QUrl &u)
{
    const QString scheme = u.scheme().toLower();
    return u.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty();
}

}  // namespace

std::optional<QUrl> offerAddress(const QString &baseAddress, const QString &url)
{
    // The test is on the letters alone: a relative "httpd/x" also enters this branch and, having
    // no scheme, yields none.
    if (url.startsWith(QLatin1String("http"))) {
        const QUrl full(url, QUrl::StrictMode);
        if (!isWebAddress(full)) return std::nullopt;
        return full;
    }
    QUrl base(baseAddress.trimmed(), QUrl::StrictMode);
    if (!isWebAddress(base)) return std::nullopt;
    // The offered text is a path with an optional query; it never names another
    // authority: anything before the first "?" is path, whatever characters it holds.
    QString path = url;
    QString query;
    const qsizetype q = url.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        path = url.left(q);
        query = url.mid(q + 1);
    }
    // A fragment is cut from the query when there is one, else from the path. In "/a#b?c" the "#"
    // comes before the "?", so it stays in the path.
    const qsizetype hash = query.indexOf(QLatin1Char('#'));
    if (hash >= 0) query.truncate(hash);
    if (q < 0) {
        const qsizetype h = path.indexOf(QLatin1Char('#'));
        if (h >= 0) path.truncate(h);
    }
    QString basePath = base.path(QUrl::FullyDecoded);
    while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
    if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    QUrl target = base;
    target.setPath(basePath + path, QUrl::DecodedMode);
    // A null text removes the query altogether, including one that came with the base address.
    target.setQuery(query.isEmpty() ? QString() : query, QUrl::TolerantMode);
    target.setFragment(QString());
    // The target began as a copy of the base, so a base that carries user info yields none here.
    if (!target.isValid() || target.host() != base.host() || target.port() != base.port() ||
        target.scheme() != base.scheme() || !target.userInfo().isEmpty())
        return std::nullopt;
    return target;
}

std::optional<QUrl> latestCheckAddress(const QString &baseAddress, const QString &platform)
{
    if (baseAddress.trimmed().isEmpty()) return std::nullopt;
    return offerAddress(baseAddress, QStringLiteral("/api/client/latest?platform=") + platform);
}

namespace update_status {
QString downloading(const QString &version) { return QStringLiteral("Downloading v") + version + QStringLiteral("…"); }
QString downloadFailed(int status)
{
    // A status of 404 reads "Download failed (HTTP 404)."; 0 reads "Download failed (server
    // unreachable).".
    return QStringLiteral("Download failed (") +
           (status > 0 ? QStringLiteral("HTTP ") + QString::number(status) : QStringLiteral("server unreachable")) +
           QStringLiteral(").");
}
QString verifying() { return QStringLiteral("Verifying…"); }
QString digestMismatch()
{
    return QStringLiteral(
        "Verification failed: the downloaded file does not match what the server advertised. Not installing.");
}
QString keyMismatch() { return QStringLiteral("Verification failed: signing key mismatch. Not installing."); }
QString badSignature() { return QStringLiteral("Verification failed: bad signature. Not installing."); }
QString installing(const QString &version) { return QStringLiteral("Installing v") + version + QStringLiteral("…"); }
QString failed(const QString &error) { return QStringLiteral("Update failed: ") + error; }
QString refusedFileName()
{
    return QStringLiteral("Update refused: the server named an installer file that is not a plain file name.");
}
QString savedTo(const QString &path)
{
    return QStringLiteral("Verified and saved to ") + path + QStringLiteral(". Run it to install.");
}
}  // namespace update_status

}  // namespace qv
