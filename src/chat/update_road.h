#pragma once
// The update banner's state: one check of the appliance for a newer client per
// life of this object, and the click's road — a signed offer is downloaded,
// checked against its digest, the appliance's signing key (and the pinned key id
// when one is set) and its signature, saved as a new private file and, where the
// platform installs by itself, started before the client quits; an unsigned offer
// is handed to the browser.
//
// Everything outside goes through UpdatePorts, so tests drive the whole road on
// the fake appliance and a virtual clock. Every change after a wait is applied
// only while this object is alive.

#include "chat/update_offer.h"
#include "core/api_client.h"

#include <QCoroTask>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

namespace qv {

struct AppContext;
class Clock;

struct UpdatePorts {
    std::function<QString()> baseAddress;
    std::function<QString()> appVersion;
    std::function<QString()> platform;  // "linux", "windows", …
    // GET without authorization, 6 s at most: the status and the body.
    std::function<QCoro::Task<HttpAnswer>(QUrl)> getLatest;
    // The installer's download (the token only for the appliance's own origin).
    std::function<QCoro::Task<BytesStatus>(QUrl)> download;
    // GET /agent/box_pubkey; raises ApiException for an error status.
    std::function<QCoro::Task<QJsonObject>()> boxPubkey;
    std::function<QString()> pinnedKeyId;  // empty: none pinned
    // Hands a web address to the user's browser; false when that failed.
    std::function<QCoro::Task<bool>(QUrl)> openInBrowser;
    // Saves the verified installer; returns its path (raises with a text on failure).
    // The installer is read from `source` (the download, at its start).
    std::function<QString(const QString &fileName, QIODevice &source)> save;
    std::function<bool()> startsInstallers;
    std::function<void(const QString &path)> startInstaller;  // raises with a text on failure
    std::function<void(int code)> quit;
    Clock *clock = nullptr;
};

// The ports of the running client.
UpdatePorts updatePortsFor(const AppContext &context, std::function<QCoro::Task<bool>(QUrl)> openInBrowser);

class UpdateBannerState : public QObject {
    Q_OBJECT
public:
    explicit UpdateBannerState(UpdatePorts ports, QObject *parent = nullptr);

    const std::optional<UpdateOffer> &offer() const { return m_offer; }
    const std::optional<QString> &status() const { return m_status; }
    bool busy() const { return m_busy; }
    bool dismissed() const { return m_dismissed; }
    // The card is drawn while an offer is held and the user has not dismissed it.
    bool cardShown() const { return m_offer && m_offer->version && !m_dismissed; }

    // Asks the appliance once per life of this object; later calls do nothing.
    QCoro::Task<void> check();
    // The card's click.
    QCoro::Task<void> open();
    // The close button: the card goes away for this life of the object.
    void dismiss();

Q_SIGNALS:
    void changed();

private:
    void say(const QString &text);
    // The signed road; true when the client is about to quit.
    QCoro::Task<bool> selfInstall(UpdateOffer offer, QUrl target);

    UpdatePorts m_ports;
    std::optional<UpdateOffer> m_offer;
    std::optional<QString> m_status;
    bool m_busy = false;
    bool m_dismissed = false;
    bool m_checked = false;
};

}  // namespace qv
