// Screenshots of the status line, the live footer in its looks and the run markers, in
// both themes and in Arabic. Written only when QV_SHOT_DIR names a folder.

#include "i18n/tr.h"
#include "support/shot_frame.h"
#include "support/virtual_clock.h"
#include "ui/run/live_footer.h"
#include "ui/run/run_markers.h"
#include "ui/run/thinking_status.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;

namespace {

// The parameter is taken by value, so the coroutine holds its own copy and the answer outlives the
// caller's argument.
QCoro::Task<std::optional<QJsonObject>> answerWith(std::optional<QJsonObject> answer) { co_return answer; }

// Builds a footer whose probe gives one fixed answer each time it is asked. It reads qv::clock(),
// so the caller needs its virtual clock in place first; the parent owns the result.
LiveFooter *footerWith(QWidget *parent, std::optional<QJsonObject> answer, const QList<LoopEvent> &events)
{
    auto *footer = new LiveFooter(qv::clock(), {}, parent);
    // The answer is captured by value because the footer may ask long after this function has
    // returned. std::nullopt plays a probe that learns nothing.
    footer->setProbe([answer] { return answerWith(answer); });
    // The time handed over lies 83 s back, which is 1 min 23 s on the virtual clock.
    footer->setInputs(events, {}, qv::clock().wallMs() - 83'000, false, 0);
    return footer;
}

// The event carries only the tool's name, with no arguments.
LoopEvent call(const QString &tool)
{
    return LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("tool"), tool}});
}

}  // namespace

class TestStatusShots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        // QSKIP leaves the function here, so an unset or empty variable ends the test before
        // language, direction or theme is touched.
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // Each pass gets a new clock, declared before the frame so that it is destroyed
                // after the widgets that were given it.
                test::ScopedVirtualClock vc;
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *layout = new QVBoxLayout(&frame);
                layout->setContentsMargins(16, 16, 16, 16);
                layout->setSpacing(10);

                // A tool call followed by what it returned; the status lines and the footers below
                // share this short history.
                const QList<LoopEvent> events{call(QStringLiteral("fs.read_file")),
                                              LoopEvent(LoopKind::observe, QStringLiteral("int main() {\n  return 0;\n}"))};
                layout->addWidget(new ThinkingStatus(vc.clock, events, true, qv::clock().wallMs() - 75'000, false, 0));
                // The token event goes onto a copy, so the footers further down still get the
                // history without streamed text.
                QList<LoopEvent> streaming = events;
                streaming.append(LoopEvent(LoopKind::token, lang == QLatin1String("ar")
                                                                ? QStringLiteral("الملف يعيد صفرًا من الدالة الرئيسية، لذا ")
                                                                : QStringLiteral("The file returns zero from main, so the build ")));
                layout->addWidget(new ThinkingStatus(vc.clock, streaming, true, qv::clock().wallMs() - 75'000, false, 0));
                layout->addWidget(new ThinkingStatus(vc.clock, {}, true, std::nullopt, true, 0));

                auto *plain = footerWith(&frame, std::nullopt, events);
                layout->addWidget(plain);
                // These three differ only in the probe's answer: processing with 12400 prompt
                // tokens, not processing, and no answer at all. They are kept in a list because
                // the wait below watches the last one's ticks.
                QList<LiveFooter *> quiet{
                    footerWith(&frame,
                               QJsonObject{{"processing", true},
                                           {"models", QJsonArray{QJsonObject{{"processing", true}, {"prompt_tokens", 12400}}}}},
                               events),
                    footerWith(&frame, QJsonObject{{"processing", false}}, events),
                    footerWith(&frame, std::nullopt, events),
                };
                for (LiveFooter *f : quiet) layout->addWidget(f);
                // Built without footerWith(), as this look has no probe and no start time.
                auto *busy = new LiveFooter(vc.clock, {}, &frame);
                busy->setInputs(events, {}, std::nullopt, true, 2);
                layout->addWidget(busy);
                layout->addWidget(new ModelWaitLine);

                layout->addWidget(new StoppedMarker(std::nullopt, false));
                layout->addWidget(new StoppedMarker(QStringLiteral("Fix the failing test in tests/test_io.py"), true));
                layout->addWidget(new StoppedMarker(QStringLiteral("Fix it"), false));
                layout->addWidget(new RideOutLine(RideOutWaiting{true}, false));
                layout->addWidget(new RideOutLine(RideOutOffer{QStringLiteral("r1")}, true));
                layout->addWidget(new RideOutLine(RideOutOffer{QStringLiteral("r1")}, false));
                layout->addWidget(new RideOutLine(RideOutEnded{GiveUp::timeout}, false));
                layout->addStretch();
                // A first size to show the frame with; the height is worked out again once the
                // footers have changed.
                frame.resize(620, 1040);
                frame.show();
                QVERIFY(QTest::qWaitForWindowExposed(&frame));

                // Let the quiet footers reach two minutes, and take their probes' answers.
                for (int i = 0; i < 400000 && quiet.last()->lastTickMs() < 125'000; ++i)
                    QCoreApplication::processEvents();
                // The content may have grown during the wait. Wrapped text needs its height at the
                // real width of 620, while the size hint covers a layout that has no height for a
                // given width, so the larger of the two is taken.
                frame.resize(620, qMax(layout->totalHeightForWidth(620), layout->totalSizeHint().height()));
                // Gives the event loop time to lay out and paint the new size before the grab.
                QTest::qWait(50);
                // Gives names such as status_ar_dark.png. One arg() call with all three values
                // fills the places in a single pass, so a "%2" inside the folder's name stays as
                // it is.
                const QString file = QStringLiteral("%1/status_%2_%3.png").arg(dir, lang, dark ? "dark" : "light");
                // save() creates no folders, so a missing one fails the test here.
                QVERIFY(frame.grab().save(file));
            }
        }
        // Language and direction belong to the whole process, so they are put back after the last
        // pass.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
    }
};

QTEST_MAIN(TestStatusShots)
#include "shots_status.moc"
