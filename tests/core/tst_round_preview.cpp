/*
 * Checks how a round's preview polls the list of runs until its run is live, attaches to that
 * run's stream and forwards the frames worth showing. FakeIO plays the appliance: it hands out
 * scripted listings, keeps the callback given to attach(), and lets a test push events through it.
 * Poll waits are recorded by a virtual clock, while a held listing takes real time, so tests spin
 * the event loop until a condition holds. The listing check, the frame filter and the record of
 * shown events are also tested on their own.
 */
#include "core/round_preview.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "support/json_literal.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <chrono>

using namespace qv;
using qv::test::jsonArray;

namespace {

// Lets the event loop run until cond holds (bounded).
bool spinUntil(const std::function<bool()> &cond)
{
    // Returns false when the bound runs out, so a preview that gets stuck fails the QVERIFY around
    // it instead of hanging the test.
    return QTest::qWaitFor(cond, qv::test::kWaitBoundMs);
}

const QJsonArray kLive = jsonArray("[{'run_id':'r1','done':false}]");
// Not done, but carrying a state, which is enough for the run not to count as live.
const QJsonArray kNotYet = jsonArray("[{'run_id':'r1','done':false,'state':'interrupted'}]");

// Reports close() through a flag that belongs to FakeIO, so a test can still read it after the
// stream object is gone. FakeIO has to outlive the stream.
class FakeStream final : public PreviewStream {
public:
    explicit FakeStream(bool *closed) : m_closed(closed) {}
    void close() override { *m_closed = true; }

private:
    bool *m_closed;
};

// Scripted listings (none for a failed request); holdMs keeps a listing in flight for real milliseconds.
class FakeIO final : public RoundPreviewIO {
public:
    QList<std::optional<QJsonArray>> answers;
    int listings = 0;
    int holdMs = 0;
    int answered = 0;  // listings that came back (after their hold)
    bool throwIt = false;
    QStringList attachedTo;
    // Empty until attach() has been called; a test waits for attached() before using it.
    std::function<void(const LoopEvent &)> push;
    bool closed = false;
    // Called inside listRuns() before the answer is given, which lets a test act in the middle of
    // a poll.
    std::function<void()> onListing;

    // A listing is counted on entry and counted as answered after the hold, so a test can tell one
    // in flight from one that came back. Answers are used up from the front; once they run out,
    // each request counts as failed.
    QCoro::Task<std::optional<QJsonArray>> listRuns() override
    {
        ++listings;
        if (onListing) onListing();
        if (holdMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(holdMs));
        ++answered;
        if (throwIt) throw std::runtime_error("socket");
        if (answers.isEmpty()) co_return std::nullopt;
        co_return answers.takeFirst();
    }
    std::unique_ptr<PreviewStream> attach(QString runId, std::function<void(const LoopEvent &)> onEvent) override
    {
        attachedTo.append(runId);
        push = std::move(onEvent);
        return std::make_unique<FakeStream>(&closed);
    }
};

LoopEvent ev(LoopKind kind, const QJsonValue &data = QJsonValue()) { return LoopEvent(kind, data); }

}  // namespace

class TstRoundPreview : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A run is live when its id matches, "done" is the boolean false and "state" is absent or
    // null. A missing or textual "done" is not taken as false.
    void listedLive_data()
    {
        QTest::addColumn<QJsonArray>("runs");
        QTest::addColumn<bool>("live");
        QTest::newRow("live") << kLive << true;
        QTest::newRow("state null counts as none") << jsonArray("[{'run_id':'r1','done':false,'state':null}]") << true;
        QTest::newRow("with a state") << kNotYet << false;
        QTest::newRow("done missing") << jsonArray("[{'run_id':'r1'}]") << false;
        QTest::newRow("done true") << jsonArray("[{'run_id':'r1','done':true}]") << false;
        QTest::newRow("done as text") << jsonArray("[{'run_id':'r1','done':'false'}]") << false;
        QTest::newRow("other run") << jsonArray("[{'run_id':'r2','done':false}]") << false;
        // An entry that isn't an object is passed over, and the search goes on to later entries.
        QTest::newRow("second entry live") << jsonArray("[5,{'run_id':'r2','done':false},{'run_id':'r1','done':false}]") << true;
    }
    void listedLive()
    {
        QFETCH(QJsonArray, runs);
        QFETCH(bool, live);
        QCOMPARE(roundIsListedLive(runs, "r1"), live);
    }

    void frameFilter()
    {
        // The 2 is the number of observe frames to hide as already seen. The first two observes
        // are dropped, the third is shown, and think and action frames in between don't use up the
        // count.
        RoundFrames frames{2};
        QList<bool> shown;
        const QList<LoopEvent> events{ev(LoopKind::observe), ev(LoopKind::think), ev(LoopKind::observe),
                                      ev(LoopKind::action), ev(LoopKind::observe),
                                      ev(LoopKind::notice, QJsonObject{{"code", "reattached_partial"}}),
                                      ev(LoopKind::notice, QJsonObject{{"code", "model_wait"}}),
                                      ev(LoopKind::notice, "text"), ev(LoopKind::followup), ev(LoopKind::modelBusy),
                                      ev(LoopKind::sovereignty), ev(LoopKind::finalAnswer), ev(LoopKind::error),
                                      ev(LoopKind::message), ev(LoopKind::approvalGiven), ev(LoopKind::subagent)};
        for (const LoopEvent &e : events) {
            const auto [yes, next] = frames.shows(e);
            shown.append(yes);
            // shows() returns the filter's next state instead of changing it; without this
            // assignment the count would stay at 2 and no observe would ever be shown.
            frames = next;
        }
        QCOMPARE(shown, (QList<bool>{false, true, false, true, true, false, true, true, false, false, false, false,
                                     false, false, true, true}));
        // The third observe leaves the count at 0 and doesn't take it below.
        QCOMPARE(frames, RoundFrames{0});
    }

    void pollWaitsThenAttachesAndFilters()
    {
        test::VirtualClock clock;
        auto io = std::make_shared<FakeIO>();
        // A failed request, a run not yet live and an empty list all mean the same to the poll:
        // wait and ask again. Only the seventh answer leads to an attach.
        io->answers = {std::nullopt, kNotYet, QJsonArray{}, std::nullopt, kNotYet, kNotYet, kLive};
        QList<LoopEvent> got;
        RoundPreview preview(clock, [] { return false; }, 1, "r1", [&](const LoopEvent &e) { got.append(e); }, io);
        preview.start();
        preview.start();  // once
        QVERIFY(spinUntil([&] { return preview.attached(); }));
        // Each listing has a wait before it, so seven listings give seven waits. The steps grow to
        // 1500 ms and then stay there; a second poll started by the repeated start() would add
        // entries.
        QCOMPARE(clock.sleeps(), (QList<qint64>{150, 250, 400, 700, 1'000, 1'500, 1'500}));
        QCOMPARE(io->attachedTo, QStringList{"r1"});

        io->push(ev(LoopKind::observe, "replayed"));
        io->push(ev(LoopKind::think, "t"));
        io->push(ev(LoopKind::observe, "new"));
        // The preview was built with a count of 1, so the first observe is dropped as a replay and
        // the second goes through.
        QCOMPARE(got, (QList<LoopEvent>{ev(LoopKind::think, "t"), ev(LoopKind::observe, "new")}));

        // After the end nothing more is forwarded and the stream is closed, once.
        preview.end();
        QVERIFY(io->closed);
        io->push(ev(LoopKind::think, "late"));
        QCOMPARE(got.size(), 2);
        preview.end();
        QCOMPARE(io->listings, 7);
    }

    void endedBeforeAttach()
    {
        test::VirtualClock clock;
        auto io = std::make_shared<FakeIO>();
        io->answers = {kNotYet, kNotYet, kLive};
        RoundPreview preview(clock, [] { return false; }, 0, "r1", [](const LoopEvent &) {}, io);
        // Ending from within the third listing means its live answer arrives after the end. The
        // poll has to check again once the listing returns, or it would attach to a run nobody is
        // watching.
        io->onListing = [&] {
            if (io->listings == 3) preview.end();  // the listing that says live
        };
        preview.start();
        QVERIFY(spinUntil([&] { return io->listings >= 3; }));
        QTest::qWait(30);  // a poll that went on would list again after one turn of the loop
        QCOMPARE(io->listings, 3);
        QVERIFY(io->attachedTo.isEmpty());

        // Ended before it started: it never polls.
        auto io2 = std::make_shared<FakeIO>();
        RoundPreview never(clock, [] { return false; }, 0, "r1", [](const LoopEvent &) {}, io2);
        never.end();
        never.start();
        QTest::qWait(20);
        QCOMPARE(io2->listings, 0);
    }

    void endedWhileListingInFlight()
    {
        test::VirtualClock clock;
        auto io = std::make_shared<FakeIO>();
        io->answers = {kLive};
        io->holdMs = 30;
        auto preview = std::make_unique<RoundPreview>(clock, [] { return false; }, 0, "r1", [](const LoopEvent &) {}, io);
        preview->start();
        QVERIFY(spinUntil([&] { return io->listings == 1; }));
        // The poll is still suspended in the listing at this point. When it resumes it must
        // neither attach nor touch the destroyed preview.
        preview.reset();  // destroying ends it
        QVERIFY(spinUntil([&] { return io->answered == 1; }));
        // Gives the resumed poll a turn, so that a wrong attach would show up in the check below.
        QCoreApplication::processEvents();
        QVERIFY(io->attachedTo.isEmpty());
    }

    void cancelledAndFailures()
    {
        test::VirtualClock clock;
        auto io = std::make_shared<FakeIO>();
        io->throwIt = true;  // a failing listing counts as no answer
        bool cancelled = false;
        QList<LoopEvent> got;
        RoundPreview preview(clock, [&] { return cancelled; }, 0, "r1", [&](const LoopEvent &e) { got.append(e); }, io);
        preview.start();
        // Several listings show that an exception doesn't end the poll.
        QVERIFY(spinUntil([&] { return io->listings >= 3; }));
        io->throwIt = false;
        io->answers = {kLive};
        QVERIFY(spinUntil([&] { return preview.attached(); }));
        io->push(ev(LoopKind::think, "a"));
        // The cancel check is made for each event as well, so "b" is dropped although the stream
        // is still attached.
        cancelled = true;
        io->push(ev(LoopKind::think, "b"));
        QCOMPARE(got, QList<LoopEvent>{ev(LoopKind::think, "a")});

        // Cancelled during the wait: no listing afterwards.
        auto io2 = std::make_shared<FakeIO>();
        bool gone = true;
        RoundPreview stale(clock, [&] { return gone; }, 0, "r1", [](const LoopEvent &) {}, io2);
        stale.start();
        QTest::qWait(20);
        QCOMPARE(io2->listings, 0);
    }

    void shownRecord()
    {
        PreviewShown shown;
        EventLog events{ev(LoopKind::think, "own")};
        // With nothing recorded, takeBack() reports false and leaves the run's own event alone.
        QCOMPARE(shown.takeBack(events), false);
        QCOMPARE(events.size(), 1);

        shown.add(events, ev(LoopKind::think, "p1"));
        events.append(ev(LoopKind::think, "run"));
        shown.add(events, ev(LoopKind::think, "p1"));  // equal to the first, still its own entry
        events.append(ev(LoopKind::think, "p1"));      // the run's own event, equal in value
        // The log holds own, p1, run, p1, p1. The two previewed entries go and the last p1 stays,
        // so removal goes by recorded entry and not by equal value.
        QCOMPARE(shown.takeBack(events), true);
        QCOMPARE(events.list(), (QList<LoopEvent>{ev(LoopKind::think, "own"), ev(LoopKind::think, "run"),
                                           ev(LoopKind::think, "p1")}));
        // The first call emptied the record, so there is nothing left to take back.
        QCOMPARE(shown.takeBack(events), false);

        shown.add(events, ev(LoopKind::action, "kept"));
        // Gives up the claim on the recorded entries, which makes them a permanent part of the
        // log.
        shown.keep();
        QCOMPARE(shown.takeBack(events), false);
        QCOMPARE(events.last(), ev(LoopKind::action, "kept"));
    }
};

QTEST_GUILESS_MAIN(TstRoundPreview)
#include "tst_round_preview.moc"
