/*
 * Checks the two lines that tell a user why a run is not progressing: one for a stopped run that
 * can be started again, one for a run caught by a server or model outage. Each widget is built
 * from plain data plus a flag that says whether its action is available, and the tests read back
 * text, icon, spinner and button. Clicks are counted with signal spies, so a disabled button must
 * be visible yet emit nothing. Both widgets can be given new data in place through `set`.
 */
#include "i18n/tr.h"
#include "ui/run/quiet_spinner.h"
#include "ui/run/run_markers.h"

#include <QSignalSpy>
#include <QTest>

using namespace qv;

class TestRunMarkers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The language is shared by the process and the English texts below are compared literally, so
    // the Arabic test must not leave its choice behind.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void stoppedWithoutPrompt()
    {
        // The flag allows the action, but without a prompt there is nothing to run again, so the
        // button must be absent and not merely disabled.
        StoppedMarker marker(std::nullopt, true);
        QCOMPARE(marker.labelText(), QStringLiteral("Stopped"));
        QVERIFY(!marker.showsButton());
    }

    void stoppedRunsAgain()
    {
        StoppedMarker marker(QStringLiteral("fix the build"), true);
        QSignalSpy runs(&marker, &StoppedMarker::runAgainRequested);
        marker.show();
        QVERIFY(marker.showsButton());
        QCOMPARE(marker.runAgainButton()->text(), QStringLiteral("Run again"));
        QVERIFY(marker.runAgainButton()->isEnabled());
        QCOMPARE(marker.tooltipText(), QStringLiteral("fix the build"));
        QTest::mouseClick(marker.runAgainButton(), Qt::LeftButton);
        QCOMPARE(runs.size(), 1);
    }

    void tooltip_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("tooltip");
        // Exactly 120 characters is the longest prompt shown whole.
        QTest::newRow("120 kept") << QString(120, QLatin1Char('p')) << QString(120, QLatin1Char('p'));
        // A cut prompt keeps its first 120 characters and gains the ellipsis, so 150 characters
        // become 121.
        QTest::newRow("150 cut") << QString(150, QLatin1Char('p')) << QString(120, QLatin1Char('p')) + "…";
        QTest::newRow("markup stays text") << "<b>bold</b> & <img src=x>" << "<b>bold</b> & <img src=x>";
    }
    void tooltip()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, tooltip);
        StoppedMarker marker(prompt, true);
        QCOMPARE(marker.tooltipText(), tooltip);
        // The tooltip is escaped: markup in the prompt is shown, never read.
        QVERIFY(!marker.runAgainButton()->toolTip().contains(QStringLiteral("<b>")));
        // `tooltipText` gives the plain text while the button holds the escaped form, so the
        // expected text is escaped before the search: `<b>` has to appear as `&lt;b&gt;`.
        QVERIFY(marker.runAgainButton()->toolTip().contains(tooltip.toHtmlEscaped()));
    }

    void stoppedWithoutActionIsDisabled()
    {
        // Here the prompt exists but the action is not available: the button stays visible and
        // disabled, unlike the case without a prompt.
        StoppedMarker marker(QStringLiteral("again"), false);
        QSignalSpy runs(&marker, &StoppedMarker::runAgainRequested);
        marker.show();
        QVERIFY(marker.showsButton());
        QVERIFY(!marker.runAgainButton()->isEnabled());
        QTest::mouseClick(marker.runAgainButton(), Qt::LeftButton);
        QCOMPARE(runs.size(), 0);
        // Updating the same marker has to enable the button and keep its signal working, so the
        // spy attached earlier sees the second click.
        marker.set(QStringLiteral("again"), true);
        QVERIFY(marker.runAgainButton()->isEnabled());
        QTest::mouseClick(marker.runAgainButton(), Qt::LeftButton);
        QCOMPARE(runs.size(), 1);
    }

    void rideOut_data()
    {
        QTest::addColumn<RideOutView>("view");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("spinner");
        QTest::addColumn<int>("icon");  // -1: none
        QTest::addColumn<bool>("resume");
        // Glyphs travel through the table as plain ints, which leaves -1 free to mean that no icon
        // is shown.
        const int info = int(Glyph::infoCircle);
        QTest::newRow("restarting") << RideOutView(RideOutWaiting{true})
                                    << "The server is restarting — this task will continue." << true << -1 << false;
        QTest::newRow("reconnecting") << RideOutView(RideOutWaiting{false})
                                      << "The connection to the server dropped — reconnecting…" << true << -1 << false;
        QTest::newRow("resuming") << RideOutView(RideOutResuming{}) << "The server is back — continuing this task."
                                  << true << -1 << false;
        QTest::newRow("model wait") << RideOutView(RideOutModelWait{})
                                    << "The model is not answering — waiting for it to come back." << true << -1
                                    << false;
        QTest::newRow("offer") << RideOutView(RideOutOffer{QStringLiteral("r1")})
                               << "The model stopped answering, so this task stopped at a safe point. Resume it once "
                                  "the model is back."
                               << false << int(Glyph::pausedCircle) << true;
        QTest::newRow("timeout") << RideOutView(RideOutEnded{GiveUp::timeout})
                                 << "The server has not come back after 3 minutes. Send your request again once it is "
                                    "back."
                                 << false << info << false;
        QTest::newRow("elsewhere") << RideOutView(RideOutEnded{GiveUp::elsewhere})
                                   << "This task is still being continued, but not in this window — its answer will "
                                      "not appear here."
                                   << false << info << false;
        QTest::newRow("failed") << RideOutView(RideOutEnded{GiveUp::failed})
                                << "The server is back, but this task could not be continued. Send your request again."
                                << false << info << false;
        QTest::newRow("lost") << RideOutView(RideOutEnded{GiveUp::lost})
                              << "The server restarted and this task could not be continued. Send your request again."
                              << false << info << false;
        // Two different reasons share one wording, so a change to the text of `lost` must be made
        // for this row too.
        QTest::newRow("run failed reads like lost")
            << RideOutView(RideOutEnded{GiveUp::runFailed})
            << "The server restarted and this task could not be continued. Send your request again." << false << info
            << false;
        QTest::newRow("approval away") << RideOutView(RideOutApprovalAway{})
                                       << "The server has not come back after 3 minutes. Your choice is kept below — "
                                          "send it again once the server is back."
                                       << false << info << false;
    }
    void rideOut()
    {
        QFETCH(RideOutView, view);
        QFETCH(QString, text);
        QFETCH(bool, spinner);
        QFETCH(int, icon);
        QFETCH(bool, resume);
        // Built with the action available, so the offer row can be clicked; the other rows expect
        // no resume button.
        RideOutLine line(view, true);
        QSignalSpy resumed(&line, &RideOutLine::resumeRequested);
        line.resize(520, 80);
        line.show();
        QCOMPARE(line.text(), text);
        QCOMPARE(line.showsSpinner(), spinner);
        QCOMPARE(line.icon() ? int(*line.icon()) : -1, icon);
        QCOMPARE(line.showsResume(), resume);
        // The spinner is looked up only in rows that expect one, since `findChild` gives null when
        // there is none and the calls would dereference it.
        if (spinner) {
            QCOMPARE(line.findChild<QuietSpinner *>()->spinnerSize(), 12.0);
            QCOMPARE(line.findChild<QuietSpinner *>()->strokeWidth(), 1.6);
        }
        if (resume) {
            QCOMPARE(line.resumeButton()->text(), QStringLiteral("Resume"));
            QTest::mouseClick(line.resumeButton(), Qt::LeftButton);
            QCOMPARE(resumed.size(), 1);
        }
    }

    void offerWithoutActionIsDisabled()
    {
        // An offer without an available action still shows its button, but a click must not ask
        // for a resume.
        RideOutLine line(RideOutOffer{QStringLiteral("r1")}, false);
        QSignalSpy resumed(&line, &RideOutLine::resumeRequested);
        line.show();
        QVERIFY(line.showsResume());
        QVERIFY(!line.resumeButton()->isEnabled());
        QTest::mouseClick(line.resumeButton(), Qt::LeftButton);
        QCOMPARE(resumed.size(), 0);
        // The same line shows the next view in place.
        line.set(RideOutWaiting{false}, false);
        QVERIFY(!line.showsResume());
        QVERIFY(line.showsSpinner());
    }

    void buttonWrapsWhenThereIsNoRoom()
    {
        StoppedMarker marker(QStringLiteral("again"), true);
        marker.resize(600, marker.heightForWidth(600));
        marker.show();
        const int wide = marker.heightForWidth(600);
        // At 110 pixels the button no longer fits beside the label and moves below it, which shows
        // as a greater height than at 600.
        const int narrow = marker.heightForWidth(110);
        QVERIFY2(narrow > wide, qPrintable(QStringLiteral("%1 vs %2").arg(narrow).arg(wide)));
    }

    void arabic()
    {
        // The language is switched before the widgets are built, so this covers the texts chosen
        // at construction and not a live change.
        setCurrentLanguage(QStringLiteral("ar"));
        StoppedMarker marker(QStringLiteral("x"), true);
        QCOMPARE(marker.labelText(), QStringLiteral("متوقف"));
        QCOMPARE(marker.runAgainButton()->text(), QStringLiteral("شغّل مجددًا"));
        RideOutLine line(RideOutOffer{QStringLiteral("r")}, false);
        QCOMPARE(line.resumeButton()->text(), QStringLiteral("استئناف"));
    }
};

QTEST_MAIN(TestRunMarkers)
#include "tst_run_markers.moc"
