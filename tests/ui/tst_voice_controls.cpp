// The voice controls: the record part following the dictation, the microphone
// menu with its preview recording, list and language choice, and the meter's bars.

#include "i18n/tr.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/scripted_mic.h"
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

// Finds a descendant by object name and type. A null root gives null, so a missing panel can be
// checked like a missing child; callers that go straight on to use the result rely on it being
// there.
template <typename T = QWidget>
T *find(QWidget *root, const QString &name)
{
    return root ? root->findChild<T *>(name) : nullptr;
}

}  // namespace

// VoiceRig supplies the window, the control, the scripted microphone and the dictation, set up
// anew for each test. Clicks and menu calls only start the asynchronous work; settle() lets it run
// to its end. Checks placed before settle() therefore see the state in between, those after it the
// outcome. QObject has to stay the first base class, as moc requires.
class VoiceControlsTest : public QObject, protected VoiceRig {
    Q_OBJECT

private Q_SLOTS:
    void init() { QVERIFY(setUpRig()); }
    void cleanup() { tearDownRig(); }

    void theRecordPartFollowsTheDictation()
    {
        QCOMPARE(recordPart()->accessibleName(), qv::tr(QStringLiteral("record_voice")));
        QTest::mouseClick(recordPart(), Qt::LeftButton);
        settle();
        QVERIFY(m_dictation->listening());
        QCOMPARE(m_mic->opens, 1);
        QCOMPARE(recordPart()->accessibleName(), qv::tr(QStringLiteral("voice_recording")));
        // While listening, the record part accepts.
        QTest::mouseClick(recordPart(), Qt::LeftButton);
        // Checked before settle(), because settling would carry the transcription through to its
        // end and the state in between would be gone.
        QVERIFY(m_dictation->transcribing());
        QCOMPARE(recordPart()->accessibleName(), qv::tr(QStringLiteral("voice_transcribing")));
        QVERIFY(!recordPart()->hasAction());
        QVERIFY(recordPart()->findChild<QuietSpinner *>()->isVisible());
        QTest::mouseClick(recordPart(), Qt::LeftButton);  // does nothing while transcribing
        settle();
        // Still one opening, so the click made during transcription did not start a second
        // recording.
        QCOMPARE(m_mic->opens, 1);
        QCOMPARE(m_texts, QStringList{QStringLiteral("spoken")});
        QVERIFY(!m_dictation->transcribing());
        QVERIFY(recordPart()->hasAction());
        QCOMPARE(recordPart()->accessibleName(), qv::tr(QStringLiteral("record_voice")));
    }

    void theMenuPreviewsAndListsWhileShown()
    {
        // Set before the menu opens, because opening it is what asks for the list.
        m_mic->listed = {{QStringLiteral("hw:1"), QStringLiteral("USB microphone")},
                         {QStringLiteral("hw:2"), QStringLiteral("Headset")}};
        QTest::mouseClick(chooser(), Qt::LeftButton);
        // The panel is there at once, while the list and the preview recording arrive only after
        // settle().
        QVERIFY(m_control->menuShown());
        QCOMPARE(chooser()->icon(), VoiceIcon::chevronUp);
        settle();
        QCOMPARE(m_control->mics().size(), 2);
        QVERIFY(m_control->previewRunning());
        QWidget *panel = m_control->menuPanel();
        QVERIFY(find(panel, QStringLiteral("mic-choice:hw:1")));
        QVERIFY(find(panel, QStringLiteral("mic-choice:hw:2")));
        QVERIFY(find(panel, QStringLiteral("mic-choice:")));
        // It opens upwards, 8 px above the control, at its start side.
        const QPoint controlTop = m_control->mapTo(m_window.get(), QPoint(0, 0));
        // QRect::bottom() is the last row inside the rectangle, one less than the edge, hence the
        // + 1. A panel at y 100 with height 200 has bottom() 299, so its edge is at 300 and the
        // control must start at 308.
        QCOMPARE(panel->geometry().bottom() + 1, controlTop.y() - 8);
        QCOMPARE(panel->x(), controlTop.x());
        QCOMPARE(panel->width(), 288);

        // Session 0 is the preview's own recording; the level it reports must reach the menu.
        m_mic->sessions.value(0)->level(0.6);
        QCOMPARE(m_control->menuLevel(), 0.6);

        // A tap outside the panel closes the menu and ends the preview unkept.
        QTest::mouseClick(panel->parentWidget(), Qt::LeftButton, {}, QPoint(620, 20));
        QVERIFY(!m_control->menuShown());
        settle();
        QVERIFY(!m_control->previewRunning());
        // The preview must be ended exactly once and without a request to keep what it recorded,
        // because it only feeds the level display.
        QCOMPARE(m_mic->sessions.value(0)->ends, 1);
        QVERIFY(!m_mic->sessions.value(0)->keptAsked);
        QCOMPARE(m_control->menuLevel(), 0.0);
        QCOMPARE(m_mic->running(), 0);
    }

    void hidingTheControlClosesItsMenu()
    {
        m_control->openMenu();
        settle();
        QVERIFY(m_control->previewRunning());
        // Nobody calls closeMenu() here: hiding the control alone must close the menu and stop the
        // recording, or the microphone would stay open with nothing on screen to show it.
        m_control->hide();
        QVERIFY(!m_control->menuShown());
        settle();
        QCOMPARE(m_mic->running(), 0);
    }

    void lateAnswersOfAClosedMenuAreDropped()
    {
        m_mic->listed = {{QStringLiteral("hw:1"), QStringLiteral("USB microphone")}};
        m_control->openMenu();
        // Closed with no settle() in between, so the list and the recording are still being waited
        // for. Both answers then arrive at a menu that is gone.
        m_control->closeMenu();
        settle();
        QVERIFY(m_control->mics().isEmpty());
        QVERIFY(!m_control->previewRunning());
        // The recorder did open, so the late session has to be ended and not just forgotten.
        QCOMPARE(m_mic->opens, 1);
        QCOMPARE(m_mic->running(), 0);  // the late recording was ended
    }

    void pickingTwiceKeepsOnePreview()
    {
        m_mic->listed = {{QStringLiteral("hw:1"), QStringLiteral("USB microphone")},
                         {QStringLiteral("hw:2"), QStringLiteral("Headset")}};
        m_control->openMenu();
        settle();
        QTest::mouseClick(find(m_control->menuPanel(), QStringLiteral("mic-choice:hw:1")), Qt::LeftButton);
        // The second pick comes before the first one's change of preview has settled. Whichever
        // recording starts late, only the one for hw:2 may be left running.
        QTest::mouseClick(find(m_control->menuPanel(), QStringLiteral("mic-choice:hw:2")), Qt::LeftButton);
        settle();
        QVERIFY(m_control->menuShown());
        QCOMPARE(m_prefs->device(), QStringLiteral("hw:2"));
        QCOMPARE(m_mic->running(), 1);
        // The devices are noted in the order they were opened, so the last one is the preview that
        // remains.
        QCOMPARE(m_mic->devices.last(), QStringLiteral("hw:2"));
        m_control->closeMenu();
        settle();
        QCOMPARE(m_mic->running(), 0);
    }

    void whileListeningTheMenuFollowsTheDictation()
    {
        QTest::mouseClick(recordPart(), Qt::LeftButton);
        settle();
        QVERIFY(m_dictation->listening());
        m_control->openMenu();
        settle();
        QCOMPARE(m_mic->opens, 1);  // no preview
        QVERIFY(!m_control->previewRunning());
        // Session 0 now belongs to the dictation. The menu shows its level and does not open the
        // microphone a second time.
        m_mic->sessions.value(0)->level(0.3);
        QCOMPARE(m_control->menuLevel(), 0.3);
        m_control->closeMenu();
        // The cancel is a coroutine, so run() drives it to its end; closing the menu does not stop
        // the dictation.
        run(m_dictation->cancel());
    }

    void theSelectedRow_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("checked");
        QTest::newRow("listed") << "hw:1" << "mic-choice:hw:1";
        // A saved device that is missing from the list, such as one unplugged, marks the default
        // row, yet the saved id stays and is still the one opened.
        QTest::newRow("no longer listed") << "hw:9" << "mic-choice:";
        QTest::newRow("default") << "" << "mic-choice:";
    }
    void theSelectedRow()
    {
        QFETCH(QString, saved);
        QFETCH(QString, checked);
        // Has to be saved before the menu opens, since the first preview uses it.
        m_prefs->setMic(saved);
        m_mic->listed = {{QStringLiteral("hw:1"), QStringLiteral("USB microphone")}};
        m_control->openMenu();
        settle();
        // Both rows are compared with the expected name, so the test fails if the wrong one is
        // marked, and also if both or neither are.
        for (const QString &name : {QStringLiteral("mic-choice:hw:1"), QStringLiteral("mic-choice:")})
            QCOMPARE(find<QAbstractButton>(m_control->menuPanel(), name)->isChecked(), name == checked);
        // Recording still uses the saved id.
        QCOMPARE(m_mic->devices.value(0), saved);
    }

    void previewFailuresShowInTheMenu_data()
    {
        // A value from 0 up is an OpenFails the microphone gives on opening; -1 means that it
        // opens and the recorder ends by itself later. The OpenFails values used here must
        // therefore not be negative.
        QTest::addColumn<int>("fails");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("said");  // what a recorder that ended by itself said
        QTest::newRow("no recorder") << int(OpenFails::noRecorder) << qv::tr(QStringLiteral("no_recorder")) << QString();
        // A sentence to act on, then the recorder's one line that names the cause.
        QTest::newRow("cannot start") << int(OpenFails::startError)
                                      << qv::tr(QStringLiteral("rec_start_failed")) + QLatin1Char(' ') +
                                             qv::tr(QStringLiteral("rec_permission")) + "\nPermission denied"
                                      << QString();
        // The tags in the recorder's words must show up as typed, so the expected text keeps them.
        QTest::newRow("ended by itself") << -1
                                         << qv::tr(QStringLiteral("rec_ended")) + QLatin1Char(' ') +
                                                qv::tr(QStringLiteral("rec_check_mic")) + "\n<b>device</b> gone"
                                         << "<b>device</b> gone";
        // No sound device: the sound library's lines and ffmpeg's summary stay out of
        // the menu; the device's own line is shown without its context.
        QTest::newRow("no sound device") << -1
                                         << qv::tr(QStringLiteral("rec_ended")) + QLatin1Char(' ') +
                                                qv::tr(QStringLiteral("rec_no_device")) +
                                                "\ncannot open audio device default (No such file or directory)"
                                         << "ALSA lib conf.c:5703:(snd_config_expand) Unknown parameters 0\n"
                                            "[alsa @ 0x55d0c1c0] cannot open audio device default (No such file or directory)\n"
                                            "default: Input/output error";
    }
    void previewFailuresShowInTheMenu()
    {
        QFETCH(int, fails);
        QFETCH(QString, shown);
        QFETCH(QString, said);
        if (fails >= 0) m_mic->fails = OpenFails(fails);
        m_control->openMenu();
        settle();
        if (fails < 0) {
            // Raises the level first, so the 0.0 expected below proves that it was reset and not
            // merely never set.
            m_mic->sessions.value(0)->level(0.5);
            m_mic->sessions.value(0)->exitByItself(said);
            settle();
            QVERIFY(!m_control->previewRunning());
        }
        QCOMPARE(m_control->menuError(), std::optional<QString>(shown));
        QCOMPARE(m_control->menuLevel(), 0.0);
        QList<QLabel *> labels = m_control->menuPanel()->findChildren<QLabel *>();
        // Looks for the whole expected text in a single label; a message split over two labels
        // would not be found.
        const auto it = std::find_if(labels.begin(), labels.end(), [&](QLabel *l) { return l->text() == shown; });
        QVERIFY(it != labels.end());
        QVERIFY((*it)->isVisible());
        // By default a QLabel guesses the format and would take "<b>device</b> gone" for markup,
        // which lets a recorder's output style the menu.
        QCOMPARE((*it)->textFormat(), Qt::PlainText);
        // Covers every label in the panel, so raw diagnostics can't slip in beside the expected
        // message either.
        for (QLabel *l : std::as_const(labels))
            QVERIFY2(!l->text().contains(QLatin1String("ALSA")) && !l->text().contains(QLatin1String("0x")) &&
                         !l->text().contains(QLatin1String("Input/output")),
                     qPrintable(l->text()));
        // The rest of the menu still works.
        QTest::mouseClick(find(m_control->menuPanel(), QStringLiteral("mic-language")), Qt::LeftButton);
        QVERIFY(find(m_control->menuPanel(), QStringLiteral("mic-language:ar"))->isVisible());
        // Escape closes it, with the keyboard where it was (not in the menu).
        QWidget *typing = QApplication::focusWidget();
        // The key goes to the widget with the focus, or to the window when there is none, so
        // closing must not depend on the menu having the keyboard.
        QTest::keyClick(typing ? typing : m_window.get(), Qt::Key_Escape);
        QVERIFY(!m_control->menuShown());
        settle();
        QVERIFY(!m_control->previewRunning());
    }

    void choosingTheLanguage()
    {
        // Set before opening; with no language saved, the menu falls back to the one the app runs
        // in.
        m_appLanguage = QStringLiteral("ar");
        m_control->openMenu();
        settle();
        QWidget *panel = m_control->menuPanel();
        QVERIFY(!find(panel, QStringLiteral("mic-language:en"))->isVisible());
        QTest::mouseClick(find(panel, QStringLiteral("mic-language")), Qt::LeftButton);
        QVERIFY(find(panel, QStringLiteral("mic-language:en"))->isVisible());
        // The app runs in Arabic and nothing is saved: "ar" is marked.
        QVERIFY(find<QAbstractButton>(panel, QStringLiteral("mic-language:ar"))->isChecked());
        QTest::mouseClick(find(panel, QStringLiteral("mic-language:auto")), Qt::LeftButton);
        QCOMPARE(m_prefs->language(), QStringLiteral("auto"));
        // Reads the preference store as well, to show that the choice was written there and not
        // only kept in memory.
        QCOMPARE(m_store->getString(QStringLiteral("qv_mic_language")), std::optional<QString>(QStringLiteral("auto")));
        QVERIFY(!find(panel, QStringLiteral("mic-language:en"))->isVisible());
        // Reopening collapses the list.
        QTest::mouseClick(find(panel, QStringLiteral("mic-language")), Qt::LeftButton);
        // The list is left expanded on purpose when the menu closes; otherwise its being collapsed
        // after reopening would prove nothing.
        m_control->closeMenu();
        m_control->openMenu();
        // Asks for the panel again, as the earlier pointer need not belong to the reopened menu.
        QVERIFY(!find(m_control->menuPanel(), QStringLiteral("mic-language:en"))->isVisible());
    }

    // The language row's value is shown whole, in every language the menu offers.
    void theLanguageValueFits_data()
    {
        QTest::addColumn<QString>("appLanguage");
        QTest::addColumn<QString>("saved");
        QTest::newRow("english") << "en" << "";
        QTest::newRow("arabic") << "ar" << "";
        QTest::newRow("auto") << "en" << "auto";
    }
    void theLanguageValueFits()
    {
        QFETCH(QString, appLanguage);
        QFETCH(QString, saved);
        m_appLanguage = appLanguage;
        if (!saved.isEmpty()) m_prefs->setLanguage(saved);
        m_control->openMenu();
        settle();
        QWidget *row = find(m_control->menuPanel(), QStringLiteral("mic-language"));
        QVERIFY(row && row->isVisible());
        // Grabbing renders the row right away, so the property read below reflects an actual
        // painting and not one still queued.
        row->grab();  // painted now
        // The saved choice wins over the app's language: "en" with "auto" saved expects the text
        // for auto, while "ar" with nothing saved expects the one for ar.
        const QString shown = saved.isEmpty() ? appLanguage : saved;
        QCOMPARE(row->property("shownTrailing").toString(), qv::tr(QStringLiteral("voice_lang_") + shown));
    }

    void theMeterShowsTheLastLevels()
    {
        DictationMeter meter(m_dictation.get());
        // The meter has 28 bars, and without sound each rests at a height of 2.
        QCOMPARE(meter.bars()->barHeights(), QList<double>(28, 2.0));
        QTest::mouseClick(recordPart(), Qt::LeftButton);
        settle();
        auto session = m_mic->sessions.value(0);
        // A level scales to 24 px with a floor of 2: 0.5 gives 12, 0.05 would give 1.2 and is
        // raised to 2, 1.0 gives 24. New bars enter at the end, so 25 resting ones stay before
        // these three.
        for (double l : {0.5, 0.05, 1.0}) session->level(l);
        QList<double> expected(25, 2.0);
        expected << 12.0 << 2.0 << 24.0;
        QCOMPARE(meter.bars()->barHeights(), expected);
        // More readings than the 28 bars push out all the earlier ones, and a level of 2.0 is
        // capped at 24 rather than drawn at 48.
        for (int i = 0; i < 40; ++i) session->level(2.0);
        QCOMPARE(meter.bars()->barHeights(), QList<double>(28, 24.0));
        QTest::mouseClick(find(&meter, QStringLiteral("dictation-cancel")), Qt::LeftButton);
        settle();
        QVERIFY(!m_dictation->listening());
        QVERIFY(m_texts.isEmpty());
        // Cancelling also clears the bars, so the next dictation does not start with the old
        // levels.
        QCOMPARE(meter.bars()->barHeights(), QList<double>(28, 2.0));
        // A second dictation after the cancel shows that the meter's buttons still work on a new
        // session; accepting this one delivers its text.
        QTest::mouseClick(recordPart(), Qt::LeftButton);
        settle();
        QTest::mouseClick(find(&meter, QStringLiteral("dictation-accept")), Qt::LeftButton);
        settle();
        QCOMPARE(m_texts, QStringList{QStringLiteral("spoken")});
    }
};

QTEST_MAIN(VoiceControlsTest)
#include "tst_voice_controls.moc"
