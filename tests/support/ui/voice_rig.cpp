/*
 * Builds the voice controls over services made in dependency order and takes them down in reverse.
 * Dictation gets the microphone, the preferences and a server with one fixed answer, and passes
 * its texts to m_texts. The callbacks capture the rig itself, so it must outlive them.
 */
#include "support/ui/voice_rig.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>

namespace qv::test {

void settle(int turns)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents();
        // The short real wait lets the zero-length timers behind virtual sleeps fire between
        // turns.
        QTest::qWait(1);
    }
}

bool VoiceRig::setUpRig()
{
    m_clock = std::make_unique<ScopedVirtualClock>();
    m_mic = std::make_unique<ScriptedMic>(&m_clock->clock);
    m_store = std::make_unique<MemoryPreferenceStore>();
    m_prefs = std::make_unique<VoicePrefs>(m_store.get());
    m_server = std::make_unique<VoiceServer>([this](QByteArray, std::optional<QString>) -> QCoro::Task<QString> {
        co_await m_clock->clock.sleep(100);
        co_return QStringLiteral("spoken");
    });
    m_texts.clear();
    m_dictation = std::make_unique<Dictation>(
        m_mic.get(), [](const QString &, const std::optional<QString> &) {},
        [this](const QString &t) { m_texts.append(t); }, m_prefs.get(), m_server.get(), [this] { return m_appLanguage; });
    // The callbacks read this member when called, so a test may switch the language midway.
    m_appLanguage = QStringLiteral("en");
    return build();
}

void VoiceRig::tearDownRig()
{
    m_window.reset();
    m_dictation.reset();
    // Work still queued runs out here, while the server, microphone and clock it may use exist.
    settle();
    m_server.reset();
    m_prefs.reset();
    m_store.reset();
    m_mic.reset();
    m_clock.reset();
}

bool VoiceRig::build()
{
    // On a second call this deletes the previous window together with its control.
    m_window = std::make_unique<QWidget>();
    m_window->resize(640, 480);
    auto *column = new QVBoxLayout(m_window.get());
    column->addStretch(1);
    auto *row = new QHBoxLayout;
    column->addLayout(row);
    m_control = new MicControl(m_dictation.get(), m_prefs.get(), m_mic.get(), [this] { return m_appLanguage; });
    row->addWidget(m_control);
    row->addStretch(1);
    m_window->show();
    return QTest::qWaitForWindowExposed(m_window.get());
}

VoiceButton *VoiceRig::recordPart() const
{
    return m_control ? m_control->findChild<VoiceButton *>(QStringLiteral("mic-button")) : nullptr;
}

VoiceButton *VoiceRig::chooser() const
{
    return m_control ? m_control->findChild<VoiceButton *>(QStringLiteral("mic-chooser")) : nullptr;
}

}  // namespace qv::test
