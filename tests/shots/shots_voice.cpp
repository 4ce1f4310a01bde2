// Screenshots of the microphone menu and the dictation meter, in both themes and in
// Arabic. Written into the folder QV_SHOT_DIR names; a tool for looking
// (scripts/shots.sh), not a test of the suite.

#include "i18n/tr.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/scripted_mic.h"
#include "support/shot_frame.h"
#include "support/virtual_clock.h"
#include "ui/run/quiet_spinner.h"
#include "ui/voice/voice_controls.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

void settle(int turns = 20)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(1);
    }
}

template <typename T = QWidget>
T *find(QWidget *root, const QString &name)
{
    return root ? root->findChild<T *>(name) : nullptr;
}

}  // namespace

class ShotsVoice : public QObject {
    Q_OBJECT
private:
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

    void build()
    {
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
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    VoiceButton *recordPart() { return find<VoiceButton>(m_control, QStringLiteral("mic-button")); }
    VoiceButton *chooser() { return find<VoiceButton>(m_control, QStringLiteral("mic-chooser")); }

private Q_SLOTS:
    void init()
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
        m_appLanguage = QStringLiteral("en");
        build();
    }
    void cleanup()
    {
        m_window.reset();
        m_dictation.reset();
        settle();
        m_server.reset();
        m_prefs.reset();
        m_store.reset();
        m_mic.reset();
        m_clock.reset();
    }

    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        m_window.reset();
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                m_appLanguage = lang;
                m_mic->listed = {{QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo"),
                                  QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo")},
                                 {QStringLiteral("hw:2"), QStringLiteral("Headset")}};
                m_prefs->setMic(QStringLiteral("hw:2"));
                build();
                test::fillWithThemeBackground(*m_window);
                m_control->openMenu();
                settle();
                m_mic->sessions.last()->level(0.55);
                m_mic->sessions.last()->exitByItself(QStringLiteral("Device or resource busy"));
                settle();
                QTest::mouseClick(find(m_control->menuPanel(), QStringLiteral("mic-language")), Qt::LeftButton);
                settle();
                const QString tag = lang + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
                QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("mic-menu-%1.png").arg(tag))));
                m_control->closeMenu();

                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *row = new QHBoxLayout(&frame);
                row->setContentsMargins(12, 12, 12, 12);
                auto *meter = new DictationMeter(m_dictation.get(), &frame);
                row->addWidget(meter);
                auto *control = new MicControl(m_dictation.get(), m_prefs.get(), m_mic.get(), [lang] { return lang; }, &frame);
                row->addWidget(control);
                frame.show();
                run(m_dictation->start());
                for (int i = 0; i < 20; ++i) m_mic->sessions.last()->level(0.15 + 0.8 * std::abs(std::sin(i * 0.7)));
                settle();
                QVERIFY(frame.grab().save(QDir(dir).filePath(QStringLiteral("dictation-meter-%1.png").arg(tag))));
                run(m_dictation->cancel());
                m_window.reset();
                settle();
            }
        }
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
        AppTheme::instance().apply(buildLightTheme(), false);
        build();
    }
};

QTEST_MAIN(ShotsVoice)
#include "shots_voice.moc"
