/*
 * Records one dictation at a time, turns it into text and keeps the user's microphone and language
 * choices. start() opens a session and watches for its end and its length limit; accept() and
 * cancel() both go through finish(), which stops the session and, for accept(), has the WAV
 * transcribed and hands the text to the callback. The coroutines can outlive the object, so after
 * a wait they check a QPointer before touching a member. m_disposed silences the callbacks, and
 * m_recording tells which session is current.
 */
#include "voice/dictation.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "state/preference_store.h"
#include "voice/voice_logic.h"

#include <QPointer>

namespace qv {

VoicePrefs::VoicePrefs(PreferenceStore *store, QObject *parent) : QObject(parent), m_store(store) {}

QCoro::Task<void> VoicePrefs::load()
{
    if (m_store) {
        try {
            // Both values are read before either member is set, so a read that throws on the
            // second key leaves the old pair whole.
            const QString device = m_store->getString(kDeviceKey).value_or(QString());
            const QString language = m_store->getString(kLanguageKey).value_or(QString());
            m_device = device;
            m_language = language;
        } catch (...) {
            // The values in memory stay in force.
        }
    }
    Q_EMIT changed();
    co_return;
}

void VoicePrefs::setMic(const QString &id)
{
    m_device = id;
    keep(kDeviceKey, id);
}

void VoicePrefs::setLanguage(const QString &language)
{
    m_language = language;
    keep(kLanguageKey, language);
}

void VoicePrefs::keep(QLatin1String key, const QString &value)
{
    // The callers set the member first, so listeners already read the new value here, even with no
    // store or a failing one.
    Q_EMIT changed();
    if (!m_store) return;
    try {
        if (value.isEmpty())
            m_store->remove(key);
        else
            m_store->setString(key, value);
    } catch (...) {
        // A failed write leaves the choice in force for this run.
    }
}

VoiceServer VoiceServer::through(ApiClient *api)
{
    // The lambda keeps the bare pointer, so the client must outlive the server object. A null
    // client throws only when called, which finish() reports as transcription_failed.
    return VoiceServer([api](QByteArray wav, std::optional<QString> language) {
        if (!api) throw std::runtime_error("no appliance client");
        return api->transcribeBytes(std::move(wav), std::move(language));
    });
}

Dictation::Dictation(SystemMic *mic, DictationErrorFn onError, DictationTextFn onText, VoicePrefs *prefs,
                     const VoiceServer *server, LanguageFn languageOf, QObject *parent)
    : QObject(parent), m_mic(mic), m_onError(std::move(onError)), m_onText(std::move(onText)), m_prefs(prefs),
      m_server(server), m_languageOf(std::move(languageOf))
{
}

Dictation::~Dictation() { dispose(); }

void Dictation::notify()
{
    if (!m_disposed) Q_EMIT changed();
}

void Dictation::report(const QString &key, const std::optional<QString> &detail)
{
    if (!m_disposed && m_onError) m_onError(key, detail);
}

QCoro::Task<void> Dictation::start()
{
    if (m_recording || m_starting || m_transcribing || m_disposed) co_return;
    // Set before the first wait, so a second start() during the opening returns at once.
    m_starting = true;
    QPointer<Dictation> self(this);
    const QString device = m_prefs ? m_prefs->device() : QString();
    LevelCallback onLevel = [self](double level) {
        if (!self || self->m_disposed) return;
        self->m_levels = withLevel(self->m_levels, level);
        self->notify();
    };
    MicOpening opening = co_await tryOpen(m_mic, device, onLevel);
    std::shared_ptr<MicSession> session = std::move(opening.session);
    if (!self) {
        endUnkept(std::move(session));
        co_return;
    }
    m_starting = false;
    if (opening.noRecorder) {
        report(QStringLiteral("no_recorder"));
        co_return;
    }
    if (opening.failure) {
        report(QStringLiteral("rec_start_failed"), opening.failure);
        co_return;
    }
    if (m_disposed) {
        endUnkept(std::move(session));
        co_return;
    }
    m_recording = session;
    m_listening = true;
    notify();
    // The handlers are stored with the session itself, so a strong pointer in them would keep it
    // alive. A session that is no longer m_recording is ignored.
    const std::weak_ptr<MicSession> watched = session;
    session->whenEnded(this, [this, watched](const QString &reason) {
        const auto current = watched.lock();
        if (m_disposed || !current || current != m_recording) return;
        m_recording.reset();
        m_listening = false;
        m_levels.clear();
        notify();
        report(QStringLiteral("rec_ended"), reason);
    });
    session->whenLimitReached(this, [this, watched] {
        const auto current = watched.lock();
        if (m_disposed || !current || current != m_recording) return;
        // m_recording stays set here, because accept() does nothing without it.
        report(QStringLiteral("rec_limit"));
        detach(accept(), QStringLiteral("dictation at its length limit"));
    });
}

QCoro::Task<void> Dictation::accept() { return finish(true); }
QCoro::Task<void> Dictation::cancel() { return finish(false); }

QCoro::Task<void> Dictation::finish(bool keep)
{
    if (!m_recording) co_return;
    // Taken out before the first wait, so a second accept() or cancel() finds nothing and the
    // handlers from start() no longer match. The local pointer keeps the session alive while its
    // recorder stops.
    const std::shared_ptr<MicSession> session = std::move(m_recording);
    m_recording.reset();
    m_listening = false;
    m_levels.clear();
    if (keep) m_transcribing = true;
    notify();
    QPointer<Dictation> self(this);
    std::optional<QString> failure;
    try {
        const std::optional<QByteArray> wav = co_await session->end(keep);
        if (!self) co_return;
        // No WAV (cancelled, too short or already over) means no text and no error.
        if (wav && !m_disposed) {
            const std::optional<QString> hint =
                spokenLanguage(m_prefs ? m_prefs->language() : QString(), m_languageOf ? m_languageOf() : QString());
            const QString text = co_await m_server->transcribe(*wav, hint);
            if (!self) co_return;
            if (!m_disposed && m_onText) m_onText(text);
        }
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (!self) co_return;
    if (failure) report(QStringLiteral("transcription_failed"), failure);
    m_transcribing = false;
    notify();
}

void Dictation::dispose()
{
    if (m_disposed) return;
    // Set first, so notify() and report() stay silent from here on; the destructor can call this
    // again without effect.
    m_disposed = true;
    endUnkept(std::move(m_recording));
    m_recording.reset();
    m_listening = false;
}

}  // namespace qv
