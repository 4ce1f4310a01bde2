#pragma once
// The client's self-update offer from the appliance: reading the offer, comparing
// versions, and the checks that come before anything offered is written or run.
// Pure functions; the road that downloads and verifies is in update_road.h.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace qv {

// "1.2.3" (an optional leading "v" or "V", two to four numbers) → its numbers; else none.
std::optional<QList<qint64>> parseVersion(const std::optional<QString> &text);
// True when `offered` is a greater version than `current`; false when either does not parse.
bool isNewer(const std::optional<QString> &offered, const std::optional<QString> &current);

// One offer as the appliance answered it; each field is a text or none.
struct UpdateOffer {
    std::optional<QString> version;
    std::optional<QString> url;
    std::optional<QString> filename;
    std::optional<QString> sha256;
    std::optional<QString> sig;
    std::optional<QString> keyId;

    // Reads the answer's fields; a value that is not a text is taken in its text form.
    static UpdateOffer fromJson(const QJsonObject &o);
    // Signed when digest, signature, key id and file name are all present.
    bool isSigned() const;
    // The object the signature covers, with the values exactly as received.
    QJsonObject signedObject() const;
};

// The answer of the latest-client check when it offers a newer version than `current`; else none.
std::optional<UpdateOffer> offerFromAnswer(int status, const QByteArray &body, const QString &current);

// A plain file name: not empty, not "." or "..", without "\", "/" or ":" (nor a NUL).
bool isPlainFileName(const QString &name);

// Where the offer points: an address starting with "http" as it stands (when it is
// a valid http or https address with a host); otherwise a path taken under the
// base address as an address: scheme, host and port stay the base's, whatever the
// offered text holds ("@", "//", "\"). None when nothing sound can be made of it.
std::optional<QUrl> offerAddress(const QString &baseAddress, const QString &url);

// The check's address: base + "/api/client/latest?platform=" + the running platform.
std::optional<QUrl> latestCheckAddress(const QString &baseAddress, const QString &platform);

// The banner's status lines.
namespace update_status {
QString downloading(const QString &version);
QString downloadFailed(int status);  // 0: no answer came
QString verifying();
QString digestMismatch();
QString keyMismatch();
QString badSignature();
QString installing(const QString &version);
QString failed(const QString &error);
QString refusedFileName();
QString savedTo(const QString &path);
}  // namespace update_status

}  // namespace qv
