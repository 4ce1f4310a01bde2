/*
 * Puts a LiveFooter on a virtual clock and checks its label, its step and time figures and the
 * note it shows when a run goes quiet. A test hands the footer a probe and the run's inputs, then
 * calls tickUntil, which turns the event loop until minutes of virtual time have passed. After two
 * quiet minutes a tick starts a probe, whose answer decides the note's text, look and icon.
 * Answers arrive as coroutine results, so tests wait for them in real time up to kWaitBoundMs.
 * They are scripted through a shared FakeProbe, except in one test that asks a fake appliance
 * server.
 */
#include "core/api_client.h"
#include "i18n/tr.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "ui/run/live_footer.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

Q_DECLARE_METATYPE(qv::NoteLook)
Q_DECLARE_METATYPE(qv::NoteIcon)

namespace {

// Holds probe answers back until opened.
class Gate : public QObject {
    Q_OBJECT
public:
    // Read by probeTask before it awaits: a probe started after release() goes straight through
    // instead of waiting for a signal that has already been sent.
    bool open = false;
    void release()
    {
        open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// Script and record of a fake probe, held by shared_ptr so that a suspended probe can still read
// it after the footer is gone.
struct FakeProbe {
    // Counts probes as they start, so those still held at the gate are included.
    int calls = 0;
    std::optional<QJsonObject> answer;
    bool fail = false;
    // Not owned; null lets the probe finish without suspending.
    Gate *gate = nullptr;
};

// Takes the pointer by value: the copy lives in the coroutine frame and keeps the fake alive
// across the wait.
QCoro::Task<std::optional<QJsonObject>> probeTask(std::shared_ptr<FakeProbe> fake)
{
    ++fake->calls;
    if (fake->gate && !fake->gate->open) co_await qCoro(fake->gate, &Gate::opened);
    // Leaves through the task, so it is thrown again where the probe is awaited; the footer is
    // expected to turn it into probeFailed.
    if (fake->fail) throw std::runtime_error("no connection");
    co_return fake->answer;
}

LiveFooter::ActivityProbe probeOf(const std::shared_ptr<FakeProbe> &fake)
{
    // The coroutine is a plain function and not this lambda, so a suspended probe does not depend
    // on the lambda's captures still existing.
    return [fake] { return probeTask(fake); };
}

// Lets the footer tick until its tick at `ms` on the virtual clock has been handled.
bool tickUntil(LiveFooter &footer, qint64 ms)
{
    // The turn limit makes a footer that has stopped ticking return false instead of hanging the
    // test.
    for (int i = 0; i < 200000 && footer.lastTickMs() < ms; ++i) QCoreApplication::processEvents();
    return footer.lastTickMs() >= ms;
}

LoopEvent action(const QString &tool)
{
    return LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("tool"), tool}});
}

}  // namespace

class TestLiveFooter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The language is process-wide. Restoring it here rather than in arabic() also covers a check
    // there that fails and returns early.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void startsThinkingWithNoFigures()
    {
        test::ScopedVirtualClock vc;
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(std::make_shared<FakeProbe>()));
        footer.setInputs({}, {}, std::nullopt, false, 0);
        QCOMPARE(footer.labelText(), QStringLiteral("Thinking…"));
        QCOMPARE(footer.figuresText(), QStringLiteral("0s"));
        QVERIFY(footer.noteText().isEmpty());
    }

    void figuresCountStepsAndMinutes()
    {
        test::ScopedVirtualClock vc;
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(std::make_shared<FakeProbe>()));
        footer.setInputs({action(QStringLiteral("fs.read_file"))}, {}, vc.clock.wallMs() - 75'000, false, 0);
        QCOMPARE(footer.figuresText(), QStringLiteral("1 step · 1m 15s"));
        // The last argument adds to the steps found in the events: 1 action + 2 = 3.
        footer.setInputs({action(QStringLiteral("fs.read_file"))}, {}, vc.clock.wallMs() - 75'000, false, 2);
        QCOMPARE(footer.figuresText(), QStringLiteral("3 steps · 1m 15s"));
        // Time moves on with the ticks, not only when inputs change.
        QVERIFY(tickUntil(footer, 5'000));
        // 75 s at the start plus 5 s of ticks is 80 s, so 1m 20s.
        QCOMPARE(footer.figuresText(), QStringLiteral("3 steps · 1m 20s"));
    }

    // The footer ticks and measures on the clock it is handed, not the process clock.
    void ticksOnItsOwnClock()
    {
        test::VirtualClock clock;
        LiveFooter footer(clock);
        footer.setProbe(probeOf(std::make_shared<FakeProbe>()));
        footer.setInputs({}, {}, clock.wallMs() - 75'000, false, 0);
        QCOMPARE(footer.figuresText(), QStringLiteral("1m 15s"));
        QVERIFY(tickUntil(footer, 120'000));
        // 75 s plus 120 s of ticks is 195 s, so 3m 15s.
        QCOMPARE(footer.figuresText(), QStringLiteral("3m 15s"));
        QVERIFY(footer.state().probed);
    }

    void modelBusyLabelAndNoQuiet()
    {
        test::ScopedVirtualClock vc;
        auto fake = std::make_shared<FakeProbe>();
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(fake));
        footer.setInputs({}, {}, std::nullopt, true, 0);
        QCOMPARE(footer.labelText(), QStringLiteral("Waiting for the model — another task is using it"));
        // Far beyond the 120 s at which a quiet footer probes: while the model is busy elsewhere,
        // neither probe nor note is due.
        QVERIFY(tickUntil(footer, 400'000));
        QCOMPARE(fake->calls, 0);
        QVERIFY(footer.noteText().isEmpty());
    }

    void probesAfterTwoQuietMinutesThenEvery15s()
    {
        test::ScopedVirtualClock vc;
        Gate gate;
        auto fake = std::make_shared<FakeProbe>();
        fake->gate = &gate;
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(fake));
        footer.setInputs({action(QStringLiteral("shell"))}, {}, std::nullopt, false, 0);

        QVERIFY(tickUntil(footer, 119'000));
        QCOMPARE(fake->calls, 0);
        QVERIFY(footer.noteText().isEmpty());

        QVERIFY(tickUntil(footer, 120'000));
        QCOMPARE(fake->calls, 1);
        QCOMPARE(footer.note()->key, QStringLiteral("think_activity_checking"));
        QCOMPARE(footer.noteText(),
                 QStringLiteral("No new steps for 2 min — checking whether the model is still working…"));
        QCOMPARE(footer.noteBox()->look(), NoteLook::neutral);

        QVERIFY(tickUntil(footer, 134'000));
        QCOMPARE(fake->calls, 1);
        QVERIFY(tickUntil(footer, 135'000));
        QCOMPARE(fake->calls, 2);  // not held back by the unanswered first one
        // Probes fall at 120, 135, 150 and 165 s, which makes four, though none has been answered
        // yet.
        QVERIFY(tickUntil(footer, 165'000));
        QCOMPARE(fake->calls, 4);

        // Set before the gate opens, because the held probes read the answer as they resume.
        fake->answer = QJsonObject{{QStringLiteral("processing"), false}};
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(footer.state().probed, true, kWaitBoundMs);
        QCOMPARE(footer.note()->key, QStringLiteral("think_no_activity"));
        QCOMPARE(footer.noteBox()->look(), NoteLook::warning);
    }

    void localToolsKeepItFromQuiet()
    {
        test::ScopedVirtualClock vc;
        auto fake = std::make_shared<FakeProbe>();
        bool running = true;
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(fake));
        // The footer calls this again as it ticks, so changing the variable is enough without new
        // inputs. It is captured by reference and therefore declared before the footer.
        footer.setInputs({}, [&running] { return running; }, std::nullopt, false, 0);
        QVERIFY(tickUntil(footer, 600'000));
        QCOMPARE(fake->calls, 0);
        QVERIFY(footer.noteText().isEmpty());
        // The quiet time starts when the tools stop, not at the last event: 600 s + 120 s puts the
        // first probe at 720 s.
        running = false;
        QVERIFY(tickUntil(footer, 719'000));
        QCOMPARE(fake->calls, 0);
        QVERIFY(tickUntil(footer, 720'000));
        QCOMPARE(fake->calls, 1);
    }

    void answers_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QString>("text");
        QTest::addColumn<NoteLook>("look");
        QTest::addColumn<NoteIcon>("icon");
        // The prompt size comes from the model's own entry; 12400 tokens are shown rounded as 12k.
        const QJsonObject longPrompt{
            {QStringLiteral("processing"), true},
            {QStringLiteral("models"), QJsonArray{QJsonObject{{QStringLiteral("processing"), true},
                                                              {QStringLiteral("prompt_tokens"), 12400}}}}};
        QTest::newRow("long prompt") << longPrompt << false
                                     << "Still working — the model is reading a long prompt (12k tokens). No steps "
                                        "appear until it starts writing."
                                     << NoteLook::neutral << NoteIcon::mind;
        QTest::newRow("generating") << QJsonObject{{QStringLiteral("processing"), true}} << false
                                    << "Still working — the model is generating. No steps appear until it finishes "
                                       "this turn."
                                    << NoteLook::neutral << NoteIcon::mind;
        QTest::newRow("shared") << QJsonObject{{QStringLiteral("processing"), true}, {QStringLiteral("others"), 2}}
                                << false
                                << "Still working — another run is using this model right now, so your turn is "
                                   "waiting for it to finish."
                                << NoteLook::neutral << NoteIcon::mind;
        // The one row that warns: the probe succeeded and says nothing is being worked on.
        QTest::newRow("idle") << QJsonObject{{QStringLiteral("processing"), false}} << false
                              << "No new activity for 2 min — the run may have stalled. Stop and try again if it "
                                 "stays quiet."
                              << NoteLook::warning << NoteIcon::clock;
        QTest::newRow("failed") << QJsonObject{} << true
                                << "No new steps for 2 min. Whether the model is still working could not be read."
                                << NoteLook::neutral << NoteIcon::clock;
    }
    void answers()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, fail);
        QFETCH(QString, text);
        QFETCH(NoteLook, look);
        QFETCH(NoteIcon, icon);
        test::ScopedVirtualClock vc;
        auto fake = std::make_shared<FakeProbe>();
        fake->answer = answer;
        fake->fail = fail;
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(fake));
        footer.setInputs({}, {}, std::nullopt, false, 0);
        QVERIFY(tickUntil(footer, 120'000));
        QCOMPARE(fake->calls, 1);
        QTRY_VERIFY_WITH_TIMEOUT(footer.state().probed, kWaitBoundMs);
        QCOMPARE(footer.state().probeFailed, fail);
        QCOMPARE(footer.noteText(), text);
        QCOMPARE(footer.noteBox()->look(), look);
        QCOMPARE(footer.noteBox()->icon(), icon);
    }

    void newEventEndsTheQuietSpell()
    {
        test::ScopedVirtualClock vc;
        auto fake = std::make_shared<FakeProbe>();
        fake->answer = QJsonObject{{QStringLiteral("processing"), false}};
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(fake));
        QList<LoopEvent> events{action(QStringLiteral("a"))};
        footer.setInputs(events, {}, std::nullopt, false, 0);
        QVERIFY(tickUntil(footer, 121'000));
        QTRY_COMPARE_WITH_TIMEOUT(footer.noteBox()->look(), NoteLook::warning, kWaitBoundMs);
        QVERIFY(footer.state().probing());

        events.append(LoopEvent(LoopKind::observe, QStringLiteral("ok")));
        footer.setInputs(events, {}, std::nullopt, false, 0);
        QVERIFY(!footer.noteText().isEmpty());  // until the next tick
        // Worked out from the last handled tick, because the wait above may have let more ticks
        // pass; ticks are one second apart.
        const qint64 next = footer.lastTickMs() + 1000;
        QVERIFY(tickUntil(footer, next));
        QVERIFY(footer.noteText().isEmpty());
        QVERIFY(!footer.state().probing());
        // The old answer must go with the spell, or the next quiet spell could open with a verdict
        // on this one.
        QVERIFY(!footer.state().answer);
        const int calls = fake->calls;
        // 119 s after the tick that ended the spell is still short of two minutes, so no new probe
        // may have started.
        QVERIFY(tickUntil(footer, next + 119'000));
        QCOMPARE(fake->calls, calls);
    }

    void goneFooterIgnoresLateAnswer()
    {
        test::ScopedVirtualClock vc;
        Gate gate;
        auto fake = std::make_shared<FakeProbe>();
        fake->gate = &gate;
        auto *footer = new LiveFooter(vc.clock);
        footer->setProbe(probeOf(fake));
        QVERIFY(tickUntil(*footer, 120'000));
        QCOMPARE(fake->calls, 1);
        delete footer;
        gate.release();  // the answer arrives after the footer went away
        // Gives the resumed probe a chance to deliver. There is no value to compare: the test
        // fails if the late answer reaches into the deleted footer and crashes.
        QCoreApplication::processEvents();
    }

    // The appliance probe asks the appliance's model activity.
    void asksTheAppliance()
    {
        test::FakeAppliance fake;
        QVERIFY(fake.start());
        int expired = 0;
        test::pointClientAt(fake, &expired);
        fake.on("GET", "/models/activity", {test::FakeAnswer::json(200, "{\"processing\": false, \"models\": []}")});
        test::ScopedVirtualClock vc;
        {
            // While the test waits for the answer in real time, the footer keeps ticking
            // on the virtual clock and may probe again: each answer reads the same.
            LiveFooter footer(vc.clock, LiveFooter::applianceProbe(&api()));
            footer.setInputs({}, {}, std::nullopt, false, 0);
            QVERIFY(tickUntil(footer, 120'000));
            QTRY_VERIFY_WITH_TIMEOUT(footer.state().probed, kWaitBoundMs);
            QVERIFY(!fake.requestsTo("/models/activity").isEmpty());
            QCOMPARE(footer.note()->key, QStringLiteral("think_no_activity"));
            QCOMPARE(footer.noteBox()->look(), NoteLook::warning);

            // An answer that is not a map, or an error status, reads as a failed probe.
            for (const auto &answer : {test::FakeAnswer::text(200, "not json"),
                                       test::FakeAnswer::json(500, "{\"detail\": \"down\"}")}) {
                fake.clearRoutes();
                fake.on("GET", "/models/activity", {answer});
                // No tickUntil is needed: waiting turns the event loop, the footer ticks on, and a
                // new probe follows 15 virtual seconds after the last.
                QTRY_VERIFY_WITH_TIMEOUT(footer.state().probeFailed, kWaitBoundMs);
                QCOMPARE(footer.note()->key, QStringLiteral("think_activity_unknown"));
                QCOMPARE(footer.noteBox()->look(), NoteLook::neutral);
                fake.clearRoutes();
                // A good answer between the two bad ones clears probeFailed; without it the second
                // round would pass on the first one's failure.
                fake.on("GET", "/models/activity", {test::FakeAnswer::json(200, "{\"processing\": true}")});
                QTRY_VERIFY_WITH_TIMEOUT(!footer.state().probeFailed, kWaitBoundMs);
                QCOMPARE(footer.note()->key, QStringLiteral("think_working_no_events"));
            }
        }
        // Comes after the inner block, whose end destroyed the footer, so no tick can start a
        // probe on the client while it is reset.
        test::resetClient();
    }

    void arabic()
    {
        test::ScopedVirtualClock vc;
        setCurrentLanguage(QStringLiteral("ar"));
        LiveFooter footer(vc.clock);
        footer.setProbe(probeOf(std::make_shared<FakeProbe>()));
        footer.setInputs({}, {}, std::nullopt, false, 0);
        QCOMPARE(footer.labelText(), QStringLiteral("يفكّر…"));
    }
};

QTEST_MAIN(TestLiveFooter)
#include "tst_live_footer.moc"
