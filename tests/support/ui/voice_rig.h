#pragma once
// The voice controls in a small window over a scripted microphone, memory
// preferences and a voice server that answers "spoken" after 100 virtual ms.
// A test class takes it as a second base (after QObject) and calls setUpRig()
// from init() and tearDownRig() from cleanup().

#include "state/preference_store.h"
#include "support/scripted_mic.h"
#include "support/virtual_clock.h"
#include "ui/voice/voice_controls.h"

#include <QStringList>
#include <QWidget>

#include <memory>

namespace qv::test {

// Lets the event loop run a few turns.
void settle(int turns = 20);

class VoiceRig {
protected:
    std::unique_ptr<ScopedVirtualClock> m_clock;
    std::unique_ptr<ScriptedMic> m_mic;
    std::unique_ptr<MemoryPreferenceStore> m_store;
    std::unique_ptr<VoicePrefs> m_prefs;
    std::unique_ptr<VoiceServer> m_server;
    std::unique_ptr<Dictation> m_dictation;
    std::unique_ptr<QWidget> m_window;
    MicControl *m_control = nullptr;
    QString m_appLanguage = QStringLiteral("en");
    QStringList m_texts;

    // Fresh services and a shown window with the control (false if it never showed).
    bool setUpRig();
    void tearDownRig();
    // The window anew over the same services.
    bool build();
    VoiceButton *recordPart() const;
    VoiceButton *chooser() const;
};

}  // namespace qv::test
