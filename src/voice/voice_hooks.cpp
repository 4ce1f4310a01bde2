/*
 * Ties one Dictation to the chat page. Its callbacks test the page's ports each time they run, so
 * an unset port drops a notice or a transcription, and an unset language port gives "en". The
 * listening flag is copied here, and a change signal that leaves it as it was goes no further.
 */
#include "voice/voice_hooks.h"

#include "core/detach.h"
#include "i18n/tr.h"
#include "voice/voice_logic.h"

namespace qv {

QString voiceNotice(const QString &key, const std::optional<QString> &detail)
{
    if ((key == QLatin1String("rec_ended") || key == QLatin1String("rec_start_failed")) && detail)
        return recorderNotice(key, *detail);
    const QString text = qv::tr(key);
    return detail ? text + QLatin1Char(' ') + *detail : text;
}

VoiceHooks::VoiceHooks(PreferenceStore *preferences, ApiClient *api, VoicePagePorts ports, MicSetup setup,
                       QObject *parent)
    : QObject(parent), m_ports(std::move(ports)), m_mic(std::move(setup)), m_prefs(preferences),
      m_server(VoiceServer::through(api))
{
    detach(m_prefs.load(), QStringLiteral("loading the voice settings"));
    m_dictation = new Dictation(
        &m_mic,
        [this](const QString &key, const std::optional<QString> &detail) {
            if (m_ports.snack) m_ports.snack(voiceNotice(key, detail));
        },
        [this](const QString &text) {
            if (m_ports.composerText && m_ports.setComposerText)
                m_ports.setComposerText(withDictation(m_ports.composerText(), text));
        },
        &m_prefs, &m_server, [this] { return m_ports.language ? m_ports.language() : QStringLiteral("en"); }, this);
    connect(m_dictation, &Dictation::changed, this, [this] {
        if (m_dictation->listening() == m_listening) return;
        m_listening = m_dictation->listening();
        Q_EMIT listeningChanged(m_listening);
    });
}

VoiceHooks::~VoiceHooks()
{
    // The dictation holds pointers to members of this object, so it is disposed while they still
    // exist. Disconnecting first keeps a change signalled during disposal from coming out as
    // listeningChanged.
    m_dictation->disconnect(this);
    m_dictation->dispose();
}

}  // namespace qv
