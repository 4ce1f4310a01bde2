/*
 * Tests how a wait for a busy model is read and polled, and how activity and availability answers
 * become what is shown. The readers are checked with tables of JSON values, where a wrong type
 * falls back to a default and does not fail. The poll tests run coroutines on a virtual clock: the
 * poll sleeps, asks whether it is done, fetches, and hands the answer to a callback. They spin the
 * event loop until the poll has stopped or a fetch has reached a known point, and only then
 * compare the counters that the callbacks changed.
 */
#include "core/model_wait.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "support/json_literal.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <chrono>

using namespace qv;
using qv::test::jsonValue;

// Registers the optional with the meta-type system, so that a test table can store it in a column
// and QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<qv::LocalBlock>)

namespace {

// Lets the event loop run until cond holds (bounded).
bool spinUntil(const std::function<bool()> &cond)
{
    // Returns false when the bound passes first, so callers wrap the call in QVERIFY and a hang
    // becomes a failed test.
    return QTest::qWaitFor(cond, qv::test::kWaitBoundMs);
}

}  // namespace

class TstModelWait : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromEvents_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<ModelWait>("expected");
        QTest::newRow("waiting with fraction") << jsonValue("{'waiting':true,'waited_s':12.9}") << ModelWait{true, 12};
        // Absent seconds and seconds of the wrong type both read as 0, while the waiting flag is
        // kept.
        QTest::newRow("seconds absent") << jsonValue("{'waiting':true}") << ModelWait{true, 0};
        QTest::newRow("seconds as text") << jsonValue("{'waiting':true,'waited_s':'12'}") << ModelWait{true, 0};
        // Truncation goes toward zero, so -1.7 gives -1; rounding down would give -2.
        QTest::newRow("negative truncated toward zero") << jsonValue("{'waiting':true,'waited_s':-1.7}") << ModelWait{true, -1};
        // Only a real boolean counts as waiting. The seconds are still read here, unlike in
        // modelWaitFromAnswer, which gives 0 for them when waiting is not true.
        QTest::newRow("waiting as text") << jsonValue("{'waiting':'true','waited_s':3}") << ModelWait{false, 3};
        QTest::newRow("data not a map") << jsonValue("'busy'") << ModelWait{false, 0};
    }
    void fromEvents()
    {
        QFETCH(QJsonValue, data);
        QFETCH(ModelWait, expected);
        // A modelBusy event gives a value even when its data is unusable; an event of another kind
        // gives nullopt, as the readers test shows.
        QCOMPARE(modelWaitOf(LoopEvent(LoopKind::modelBusy, data)), std::optional<ModelWait>(expected));
    }

    void readers()
    {
        QCOMPARE(modelWaitOf(LoopEvent(LoopKind::notice, QJsonObject{})), std::nullopt);
        QCOMPARE(modelWaitFromAnswer(jsonValue("{'waiting':'yes','waited_s':4}")), (ModelWait{false, 0}));
        QCOMPARE(modelWaitFromAnswer(jsonValue("{'waiting':true,'waited_s':4.5}")), (ModelWait{true, 4}));
        QCOMPARE(modelWaitFromAnswer(jsonValue("[1]")), (ModelWait{false, 0}));
        QCOMPARE((ModelWait{true, 12}).toString(), QString("ModelWait(true, 12s)"));
        QCOMPARE(ModelWait::none().toString(), QString("ModelWait(false, 0s)"));
        // Two equal entries must fall together, which needs the hash and the equality of ModelWait
        // to agree.
        const QSet<ModelWait> set{{true, 1}, {true, 1}, {false, 0}};
        QCOMPARE(set.size(), 2);

        // An empty id counts as absent. The first id wins when it has text, otherwise the second
        // is taken, and with neither the result is nullopt.
        QCOMPARE(modelWaitRunId(QString(), QString("r1")), std::optional<QString>("r1"));
        QCOMPARE(modelWaitRunId(QString("r0"), QString("r1")), std::optional<QString>("r0"));
        QCOMPARE(modelWaitRunId(QString(), QString()), std::nullopt);
        QCOMPARE(modelWaitRunId(std::nullopt, std::nullopt), std::nullopt);

        const QList<LoopEvent> events{LoopEvent(LoopKind::think, "a"), LoopEvent(LoopKind::modelBusy, QJsonObject{}),
                                      LoopEvent(LoopKind::token, "b")};
        // The events that remain keep their order.
        QCOMPARE(withoutModelWait(events), (QList<LoopEvent>{events[0], events[2]}));
    }

    void pollTicks()
    {
        // The clock records the sleeps asked of it, so the intervals can be compared without
        // waiting for them. It is declared before the poll and therefore outlives it.
        test::VirtualClock clock;
        int fetches = 0;
        QList<ModelWait> seen;
        int answersLeft = 3;
        ModelWaitPoll poll(clock,
            [&]() -> QCoro::Task<std::optional<ModelWait>> {
                ++fetches;
                // The counter is tested before it is lowered: calls one to three see 3, 2 and 1
                // and answer, and the fourth sees 0 and gives nullopt.
                if (answersLeft-- <= 0) co_return std::nullopt;
                // fetches is already raised for this call, so the answers carry 10, 20 and 30 and
                // show in seen which fetch they came from.
                co_return ModelWait{true, fetches * 10};
            },
            [] { return false; }, [&](const ModelWait &w) { seen.append(w); });
        QVERIFY(spinUntil([&] { return poll.stopped(); }));
        // Three answers, then a fetch that gives none stops the poll.
        QCOMPARE(fetches, 4);
        QCOMPARE(seen, (QList<ModelWait>{{true, 10}, {true, 20}, {true, 30}}));
        // The first wait is 3 seconds and later ones are 10. There are four sleeps for four
        // fetches, so the poll sleeps before fetching and not again after the empty answer.
        QCOMPARE(clock.sleeps(), (QList<qint64>{3'000, 10'000, 10'000, 10'000}));
    }

    void pollDoneAtFirstTickNeverFetches()
    {
        test::VirtualClock clock;
        int fetches = 0;
        ModelWaitPoll poll(clock,
            [&]() -> QCoro::Task<std::optional<ModelWait>> {
                ++fetches;
                co_return ModelWait{true, 1};
            },
            [] { return true; }, [](const ModelWait &) {});
        QVERIFY(spinUntil([&] { return poll.stopped(); }));
        // The done check comes after the sleep and before the fetch, so a poll that is already
        // done asks nothing.
        QCOMPARE(fetches, 0);
    }

    void pollStoppedDuringFetch()
    {
        test::VirtualClock clock;
        int calls = 0;
        bool fetching = false;
        bool fetched = false;
        auto poll = std::make_unique<ModelWaitPoll>(clock,
            [&]() -> QCoro::Task<std::optional<ModelWait>> {
                fetching = true;
                // A real 20 ms timer keeps the fetch suspended, which leaves time for the test to
                // call stop() while the answer is still due.
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                fetched = true;
                co_return ModelWait{true, 5};
            },
            [] { return false; }, [&](const ModelWait &) { ++calls; });
        QVERIFY(spinUntil([&] { return fetching; }));
        // Stopping does not have to cancel the fetch: the test waits below until it has run to its
        // end, and then checks that its answer was dropped.
        poll->stop();
        QVERIFY(spinUntil([&] { return fetched; }));
        // Runs what is still queued after the fetch, so that a late callback would be counted
        // before the comparison.
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);

        // Destroying a running poll stops it as well; a failing fetch stops it.
        bool failed = false;
        ModelWaitPoll failing(clock,
            [&]() -> QCoro::Task<std::optional<ModelWait>> {
                failed = true;
                throw std::runtime_error("down");
                // Never reached, but its co_return makes the lambda a coroutine. Without it the
                // exception would leave the call itself instead of being carried by the task.
                co_return std::nullopt;
            },
            [] { return false; }, [&](const ModelWait &) { ++calls; });
        QVERIFY(spinUntil([&] { return failing.stopped(); }));
        // Shows that the poll stopped because the fetch ran and threw, not before reaching it.
        QVERIFY(failed);
        QCOMPARE(calls, 0);
    }

    void activity_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<ActivityView>("expected");
        // Undefined stands for no answer at all; activity() turns it into nullopt before the call.
        QTest::newRow("none") << QJsonValue(QJsonValue::Undefined) << ActivityView{false, std::nullopt, false};
        // With no others count, an answer marked as not attributable makes the last field true.
        // The prompt tokens are left out, since they cannot be tied to this run.
        QTest::newRow("not attributable, no others")
            << jsonValue("{'processing':true,'attributable':false,'models':[{'prompt_tokens':50}]}")
            << ActivityView{true, std::nullopt, true};
        // The second model is the one processing, so its 812.7 is taken, cut to 812, and the first
        // model's 1 is passed over.
        QTest::newRow("model at work gives tokens")
            << jsonValue("{'processing':true,'others':0,'models':[{'prompt_tokens':1},{'processing':true,'prompt_tokens':812.7}]}")
            << ActivityView{true, 812, false};
        // The entry 5 is not an object and is skipped, so the first real model supplies 9.
        QTest::newRow("first model when none works")
            << jsonValue("{'processing':true,'others':2,'models':[5,{'prompt_tokens':9}]}") << ActivityView{true, 9, true};
        // Four others do not count while nothing is processing, and a token count written as text
        // is ignored.
        QTest::newRow("not processing: others not busy")
            << jsonValue("{'processing':false,'others':4,'models':[{'prompt_tokens':'9'}]}")
            << ActivityView{false, std::nullopt, false};
        QTest::newRow("models not a list") << jsonValue("{'processing':true,'models':{}}") << ActivityView{true, std::nullopt, false};
    }
    void activity()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(ActivityView, expected);
        const auto got = activityView(answer.isUndefined() ? std::nullopt : std::optional<QJsonValue>(answer));
        QCOMPARE(got, expected);
    }

    void blocks_data()
    {
        QTest::addColumn<QJsonValue>("entry");
        QTest::addColumn<std::optional<LocalBlock>>("expected");
        // The missing status is decided before available is looked at.
        QTest::newRow("missing whatever available says") << jsonValue("{'status':'missing','available':true}")
                                                         << std::optional<LocalBlock>(LocalBlock::missing);
        // An unavailable model that fits is only busy; without a true fits it is taken as one that
        // does not fit.
        QTest::newRow("busy") << jsonValue("{'available':false,'fits':true}") << std::optional<LocalBlock>(LocalBlock::busy);
        QTest::newRow("won't fit") << jsonValue("{'available':false}") << std::optional<LocalBlock>(LocalBlock::wontFit);
        QTest::newRow("usable") << jsonValue("{'available':true}") << std::optional<LocalBlock>();
        // Only an available that is present and false blocks, so an empty entry is usable.
        QTest::newRow("available absent") << jsonValue("{}") << std::optional<LocalBlock>();
    }
    void blocks()
    {
        QFETCH(QJsonValue, entry);
        QFETCH(std::optional<LocalBlock>, expected);
        QCOMPARE(localBlock(entry.toObject()), expected);
    }

    void pinReason_data()
    {
        QTest::addColumn<std::optional<QString>>("pinned");
        QTest::addColumn<QJsonValue>("entries");
        QTest::addColumn<std::optional<QString>>("expected");
        // The list holds gone twice with opposite answers, to pin down that the first match
        // decides, and an entry without a name, which must not match an empty pin.
        const QJsonValue list = jsonValue("[{'name':'busy-local','source':'local','available':false,'fits':true,'reason':'busy'},"
                                  "{'name':'blank','available':false,'reason':'  '},"
                                  "{'name':'gone','available':false,'reason':' quota spent '},"
                                  "{'name':'gone','available':true},"
                                  "{'name':'remote-busy','source':'remote','available':false,'fits':true},"
                                  "{'name':'null-reason','available':false,'reason':null},"
                                  "{'name':'ok','available':true},"
                                  "{'available':false}]");
        using S = std::optional<QString>;
        QTest::newRow("none pinned") << S() << list << S();
        QTest::newRow("empty pinned") << S("") << list << S();
        // A local model that is busy but fits will be free again, so the pin gives no reason. The
        // same state with source remote does give one.
        QTest::newRow("busy local counts as available") << S("busy-local") << list << S();
        QTest::newRow("blank reason") << S("blank") << list << S("unavailable");
        QTest::newRow("first entry of the name, reason trimmed") << S("gone") << list << S("quota spent");
        QTest::newRow("busy non-local is unavailable") << S("remote-busy") << list << S("unavailable");
        QTest::newRow("null reason") << S("null-reason") << list << S("unavailable");
        QTest::newRow("available") << S("ok") << list << S();
        // A pin that the list does not mention gives no reason either; only a listed, unavailable
        // entry does.
        QTest::newRow("not listed") << S("other") << list << S();
    }
    void pinReason()
    {
        QFETCH(std::optional<QString>, pinned);
        QFETCH(QJsonValue, entries);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(pinUnavailableReason(pinned, entries.toArray()), expected);
    }
};

QTEST_GUILESS_MAIN(TstModelWait)
#include "tst_model_wait.moc"
