#pragma once
// The voice objects of the chat page and the two hooks through which its dictation
// reaches the page: an error becomes a short notice (the key's text, a blank and
// the detail), the transcribed text is joined to the composer text, and only a
// change of the listening flag asks the page to redraw.

#include "voice/dictation.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

class ApiClient;
class PreferenceStore;

// The notice for a dictation error: the key's text, then a blank and the detail;
// a recording that stopped by itself also says what the user can do about it.
QString voiceNotice(const QString &key, const std::optional<QString> &detail);

struct VoicePagePorts {
    std::function<void(const QString &notice)> snack;
    std::function<QString()> composerText;
    // Replaces the composer text and puts the caret at its end.
    std::function<void(const QString &text)> setComposerText;
    // The app's current language code.
    std::function<QString()> language;
};

class VoiceHooks : public QObject {
    Q_OBJECT
public:
    // The microphone setup is this machine's unless one is given.
    VoiceHooks(PreferenceStore *preferences, ApiClient *api, VoicePagePorts ports, MicSetup setup = {},
               QObject *parent = nullptr);
    ~VoiceHooks() override;

    SystemMic *mic() { return &m_mic; }
    VoicePrefs *prefs() { return &m_prefs; }
    Dictation *dictation() { return m_dictation; }
    // The page's copy of the dictation's listening flag.
    bool listening() const { return m_listening; }

Q_SIGNALS:
    // The listening flag changed: the page redraws (levels and transcribing do not).
    void listeningChanged(bool listening);

private:
    VoicePagePorts m_ports;
    SystemMic m_mic;
    VoicePrefs m_prefs;
    VoiceServer m_server;
    Dictation *m_dictation;
    bool m_listening = false;
};

}  // namespace qv
