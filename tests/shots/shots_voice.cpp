// Screenshots of the microphone menu and the dictation meter, in both themes and in
// Arabic. Written into the folder QV_SHOT_DIR names; a tool for looking
// (scripts/shots.sh), not a test of the suite.

#include "i18n/tr.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/scripted_mic.h"
#include "support/shot_frame.h"
#include "support/ui/voice_rig.h"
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

// A null root or a name without a match gives null, so the caller has to know that the widget
// exists. The search goes through all levels below the root.
template <typename T = QWidget>
T *find(QWidget *root, const QString &name)
{
    return root ? root->findChild<T *>(name) : nullptr;
}

}  // namespace

// QObject has to stay the first base, as moc requires. The rig supplies the microphone, the
// preferences, the dictation and the window used below.
class ShotsVoice : public QObject, protected VoiceRig {
    Q_OBJECT

private Q_SLOTS:
    void init() { QVERIFY(setUpRig()); }
    void cleanup() { tearDownRig(); }

    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        // Drops any window the rig already has; each pass builds its own under its language and
        // theme.
        m_window.reset();
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                // The rig keeps a language of its own, which has to match before build().
                m_appLanguage = lang;
                // One device has only its long id as a label, the other a short name, so the menu
                // is pictured with both.
                m_mic->listed = {{QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo"),
                                  QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo")},
                                 {QStringLiteral("hw:2"), QStringLiteral("Headset")}};
                // Picks the second device, so the choice differs from the first entry in the list.
                m_prefs->setMic(QStringLiteral("hw:2"));
                QVERIFY(build());
                test::fillWithThemeBackground(*m_window);
                m_control->openMenu();
                settle();
                // Opening the menu has started a microphone session by now; last() on an empty
                // list would be invalid, hence the settle() before it. The session reports a level
                // and then ends with an error, and the picture shows the menu after both.
                m_mic->sessions.last()->level(0.55);
                m_mic->sessions.last()->exitByItself(QStringLiteral("Device or resource busy"));
                settle();
                QTest::mouseClick(find(m_control->menuPanel(), QStringLiteral("mic-language")), Qt::LeftButton);
                settle();
                const QString tag = lang + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
                QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("mic-menu-%1.png").arg(tag))));
                // The menu is closed before dictation starts a session of its own.
                m_control->closeMenu();

                // The frame lives for one pass only, so its widgets are gone before the next
                // build() touches the rig's objects they point to.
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
                // The levels swing between 0.15 and 0.95 to give the meter a varied trace: i = 0
                // gives 0.15, and i = 2 gives 0.15 + 0.8 * sin(1.4), about 0.94.
                for (int i = 0; i < 20; ++i) m_mic->sessions.last()->level(0.15 + 0.8 * std::abs(std::sin(i * 0.7)));
                settle();
                QVERIFY(frame.grab().save(QDir(dir).filePath(QStringLiteral("dictation-meter-%1.png").arg(tag))));
                // Ends the dictation while its meter and control still exist.
                run(m_dictation->cancel());
                m_window.reset();
                settle();
            }
        }
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
        AppTheme::instance().apply(buildLightTheme(), false);
        // The last pass dropped the window, so the rig is built once more before cleanup() takes
        // it down.
        QVERIFY(build());
    }
};

QTEST_MAIN(ShotsVoice)
#include "shots_voice.moc"
