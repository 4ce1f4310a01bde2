/*
 * Drives the update banner from the first check to the client's exit. check stores an offer, and
 * open sends it either to the browser or through selfInstall, whose steps must keep their order:
 * nothing is saved before digest, key and signature have passed, and nothing is started before it
 * is saved. The coroutines can outlive the banner, so each holds a QPointer to it and tests that
 * after a wait before touching members. m_busy keeps a second click out while one is being
 * handled.
 */
#include "chat/update_road.h"

#include "core/appliance_session.h"
#include "platform/clock.h"
#include "platform/installer.h"
#include "state/app_context.h"
#include "state/auth_store.h"
#include "state/sovereignty_store.h"
#include "tools/canonical.h"
#include "tools/capverify.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QPointer>

namespace qv {

namespace {

constexpr qint64 kCheckLimitMs = 6'000;
constexpr qint64 kQuitDelayMs = 600;

QString errorText(const std::exception &e)
{
    if (const auto *api = dynamic_cast<const ApiException *>(&e)) return api->text();
    return QString::fromStdString(e.what());
}

}  // namespace

UpdatePorts updatePortsFor(const AppContext &context, std::function<QCoro::Task<bool>(QUrl)> openInBrowser)
{
    UpdatePorts ports;
    // The lambdas capture these pointers, not the context, so the context may go away but the
    // stores and the client must outlive the ports.
    AuthStore *auth = context.auth;
    SovereigntyStore *sovereignty = context.sovereignty;
    ApiClient *api = context.api;
    ports.baseAddress = [api, auth] {
        // Read at each call, so the address follows the session; without an API client the stored
        // backend stands in.
        if (api) return api->session().base();
        return auth ? auth->backend() : QString();
    };
    ports.appVersion = [] { return QCoreApplication::applicationVersion(); };
    ports.platform = [] { return clientOs().value_or(QStringLiteral("windows")); };
    ports.getLatest = [](QUrl url) -> QCoro::Task<HttpAnswer> {
        QNetworkRequest request(url);  // no authorization header
        co_return co_await exchange(sharedNetwork(), QByteArrayLiteral("GET"), request, std::nullopt, kCheckLimitMs);
    };
    ports.download = [api](QUrl url) -> QCoro::Task<BytesStatus> {
        // A full address: the token goes with it only to the appliance's own origin.
        if (api) co_return co_await fetchBytesStatus(api->session(), url.toString(QUrl::FullyEncoded));
        co_return BytesStatus{};
    };
    ports.boxPubkey = [api]() -> QCoro::Task<QJsonObject> { co_return co_await api->boxPubkey(); };
    ports.pinnedKeyId = [sovereignty] { return sovereignty ? sovereignty->pinnedKeyId() : QString(); };
    ports.openInBrowser = std::move(openInBrowser);
    ports.save = [](const QString &name, QIODevice &source) { return savePrivateInstaller(name, source); };
    ports.startsInstallers = [] { return startsInstallers(); };
    ports.startInstaller = [](const QString &path) { startInstaller(path); };
    // exit only tells the event loop to end, so control returns to the caller first.
    ports.quit = [](int code) { QCoreApplication::exit(code); };
    ports.clock = context.clock ? context.clock : &qv::clock();
    return ports;
}

UpdateBannerState::UpdateBannerState(UpdatePorts ports, QObject *parent) : QObject(parent), m_ports(std::move(ports)) {}

QCoro::Task<void> UpdateBannerState::check()
{
    if (m_checked) co_return;
    // Set before the wait, so a call made while the first is still pending also returns. A failed
    // check is not repeated either.
    m_checked = true;
    const QString base = m_ports.baseAddress ? m_ports.baseAddress() : QString();
    const auto address = latestCheckAddress(base, m_ports.platform());
    if (!address) co_return;
    const QString current = m_ports.appVersion();
    QPointer<UpdateBannerState> self(this);
    try {
        const HttpAnswer answer = co_await m_ports.getLatest(*address);
        if (!self) co_return;
        auto offer = offerFromAnswer(answer.status, answer.body, current);
        if (!offer) co_return;
        m_offer = std::move(offer);
        Q_EMIT changed();
    } catch (...) {
        // No answer, a time-out or an unreadable body: no banner, no message.
    }
}

void UpdateBannerState::dismiss()
{
    // Dismissing only hides the card; an install already under way goes on.
    if (m_dismissed) return;
    m_dismissed = true;
    Q_EMIT changed();
}

// Uses members directly, so after a wait the caller must have checked that the object still lives.
void UpdateBannerState::say(const QString &text)
{
    m_status = text;
    Q_EMIT changed();
}

QCoro::Task<void> UpdateBannerState::open()
{
    if (!m_offer || !m_offer->url || m_busy) co_return;
    m_busy = true;
    Q_EMIT changed();
    // A copy in the coroutine's frame, so the waits below do not depend on m_offer.
    const UpdateOffer offer = *m_offer;
    const auto target = offerAddress(m_ports.baseAddress(), *offer.url);
    QPointer<UpdateBannerState> self(this);
    if (offer.isSigned()) {
        bool quitting = false;
        if (target) {
            quitting = co_await selfInstall(offer, *target);
        } else {
            say(update_status::failed(QStringLiteral("the offered address is not valid")));
        }
        // When the client is quitting, busy stays set, so no further click is taken during the
        // delay before the exit.
        if (self && !quitting) {
            m_busy = false;
            Q_EMIT changed();
        }
        co_return;
    }
    bool opened = false;
    if (target && m_ports.openInBrowser) opened = co_await m_ports.openInBrowser(*target);
    if (!self) co_return;
    // If the browser did not open or the address was not valid, the card stays and can be clicked
    // again.
    if (opened) m_dismissed = true;
    m_busy = false;
    Q_EMIT changed();
}

// Offer and target are taken by value so that they live in the coroutine's frame across the waits.
// The caller must have checked isSigned, because file name, digest, key id and signature are
// dereferenced without a test.
QCoro::Task<bool> UpdateBannerState::selfInstall(UpdateOffer offer, QUrl target)
{
    QPointer<UpdateBannerState> self(this);
    const QString version = offer.version.value_or(QString());
    // Checked before the download, so a refused name costs no transfer.
    if (!isPlainFileName(*offer.filename)) {
        say(update_status::refusedFileName());
        co_return false;
    }
    try {
        say(update_status::downloading(version));
        const BytesStatus download = co_await m_ports.download(target);
        if (!self) co_return false;
        // Tested before the missing file, so the user reads the limit and not a general download
        // failure. The shift turns bytes into whole MB: 209715200 >> 20 is 200.
        if (download.tooLarge) {
            say(update_status::failed(
                QStringLiteral("the download is larger than %1 MB").arg(requestLimits().downloadBytes >> 20)));
            co_return false;
        }
        if (!download.file) {
            say(update_status::downloadFailed(download.status));
            co_return false;
        }
        say(update_status::verifying());
        // Read through the download's own open file, from its start, for the digest and
        // again for the save.
        QTemporaryFile &installer = *download.file;
        if (!installer.seek(0) || sha256Hex(installer) != *offer.sha256) {
            say(update_status::digestMismatch());
            co_return false;
        }
        const QJsonObject key = co_await m_ports.boxPubkey();
        if (!self) co_return false;
        // A key or id that is missing or not a text becomes empty; an empty key ends as a key
        // mismatch below.
        const QJsonValue pemValue = key.value(QLatin1String("public_pem"));
        const QJsonValue idValue = key.value(QLatin1String("key_id"));
        const QString pem = pemValue.isString() ? pemValue.toString() : QString();
        const QString keyId = idValue.isString() ? idValue.toString() : QString();
        const QString pinned = m_ports.pinnedKeyId ? m_ports.pinnedKeyId() : QString();
        // The offer names its own key id; when the user pinned one, the key must be that one too.
        if (pem.isEmpty() || keyId != *offer.keyId || (!pinned.isEmpty() && keyId != pinned)) {
            say(update_status::keyMismatch());
            co_return false;
        }
        // The digest has already matched the downloaded bytes, so a signature over that digest
        // vouches for the file as well.
        if (!verifySignedObject(pem, offer.signedObject(), *offer.sig)) {
            say(update_status::badSignature());
            co_return false;
        }
        // Hashing left the read position at the end; without going back, the save would find
        // nothing to read. The throw ends in the handler below as a failed update.
        if (!installer.seek(0)) throw std::runtime_error("the download could not be read again");
        const QString path = m_ports.save(*offer.filename, installer);
        // Here the road ends with the saved path on show, and false lets open clear busy.
        if (!m_ports.startsInstallers()) {
            say(update_status::savedTo(path));
            co_return false;
        }
        say(update_status::installing(version));
        m_ports.startInstaller(path);
        // The installer runs on its own: the client ends even when the banner went away meanwhile.
        const auto quit = m_ports.quit;
        // The banner may be destroyed during this sleep, so what follows uses only the local copy
        // of quit and no member.
        co_await m_ports.clock->sleep(kQuitDelayMs);
        if (quit) quit(0);
        co_return true;
    } catch (const std::exception &e) {
        // With the banner gone there is nowhere to show the error, so it is dropped.
        if (self) say(update_status::failed(errorText(e)));
    } catch (...) {
        if (self) say(update_status::failed(QStringLiteral("unknown error")));
    }
    co_return false;
}

}  // namespace qv
