// Run supervision end to end: the ride-out driver with its appliance host, run
// recovery at start, the round preview and the model-wait poll, all against the
// fake appliance on the virtual clock. Every wait is bounded: tasks run detached
// and the test waits for them a limited real time; streams kept open are pushed,
// finished or cut by the test itself.

#include "core/api_client.h"
#include "core/detach.h"
#include "core/ride_out.h"
#include "core/run_recovery.h"
#include "core/stream.h"
#include "core/supervision_net.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {


// A task run detached, and what it ended with.
template <typename T>
struct Outcome {
    // Stays empty when the task threw, so a test reads it only after settled() has returned true.
    std::optional<T> value;
    std::exception_ptr error;
    // Set for a result and for an exception alike. It is what the bounded wait watches, so a
    // failed task ends the wait at once and does not use up the whole time limit.
    bool done = false;
};

// Takes the task and the outcome by value, so the coroutine frame owns both. A detached task can
// still be running when its test has given up and returned, and must then have something valid to
// write to.
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        // Builds the value in place from what the task returns, so T needs no default constructor.
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        // Whatever is thrown ends here. It is kept for settled() to see and does not travel on
        // into the detached wrapper.
        out->error = std::current_exception();
    }
    // Comes last, after the value or the error is in place, because the waiting test reads both as
    // soon as it sees this flag.
    out->done = true;
}

// Starts a task without awaiting it and hands back the shared outcome. QCoro tasks start eagerly,
// so the task runs up to its first suspension before this returns; anything it depends on, such as
// scripted answers or a cancel before the start, has to be set up earlier.
template <typename T>
std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<T>>();
    detach(settle<T>(std::move(task), out), QStringLiteral("test task"));
    return out;
}

// Waits a bounded real time for the task to end.
template <typename T>
bool settled(const std::shared_ptr<Outcome<T>> &out, int ms = kWaitBoundMs)
{
    // qWaitFor runs the event loop while it waits, which is what lets network replies and
    // coroutines move on. A time-out and an exception both give false; the caller's QVERIFY fails
    // for either.
    return QTest::qWaitFor([&] { return out->done; }, ms) && !out->error;
}

// JSON written with single quotes, for readable literals.
QByteArray js(QByteArray text) { return text.replace('\'', '"'); }

// One server-sent event: the event line, the data line and the blank line that ends it. The data
// goes through js(), which turns every single quote into a double one, so a text inside it cannot
// hold an apostrophe.
QByteArray frame(const char *event, const QByteArray &data) { return "event: " + QByteArray(event) + "\ndata: " + js(data) + "\n\n"; }

// The answer is pasted into the literal before the quotes are turned, so it must be plain text
// without quotes or backslashes.
QByteArray finalFrame(const QByteArray &answer)
{
    return frame("final", "{'answer':'" + answer + "','success':true,'stop_reason':'done','iterations':1}");
}

// Wraps a list of runs in the object the listing answers with. For example, [{'run_id':'r1'}]
// becomes {"runs":[{"run_id":"r1"}]}.
QByteArray runsBody(const char *runs)
{
    QByteArray body = "{\"runs\":" + QByteArray(runs) + "}";
    body.replace('\'', '"');
    return body;
}

FakeAnswer listing(const char *runs) { return FakeAnswer::json(200, runsBody(runs)); }

// Sends the first piece and then leaves the response open. The test has to push to it, finish it
// or cut it through the FakeStream; otherwise it lasts until the client's idle limit.
FakeAnswer openStream(const QByteArray &first = {})
{
    FakeAnswer a = FakeAnswer::events(first);
    a.keepOpen = true;
    return a;
}

// The connection is dropped after the body, so the client sees a stream that broke off.
// FakeAnswer::events() alone ends its stream in order, and the ride-out treats the two
// differently.
FakeAnswer cutStream(const QByteArray &body)
{
    FakeAnswer a = FakeAnswer::events(body);
    a.cutAfterPieces = true;
    return a;
}

// The ids by which a ride-out knows its run. The listings in these tests name the run as r1, so
// matching goes through the first one.
const RideOutTarget kTarget({QString("r1"), QString("L1")});

// Only the parked ends in these tests carry a reason; a cut is passed without one.
StreamEnd endOf(StreamEndKind kind, std::optional<QString> reason = std::nullopt)
{
    StreamEnd e = StreamEnd::of(kind);
    e.reason = std::move(reason);
    return e;
}

// The chat page as the ride-out host sees it: one conversation, its ride-outs
// numbered, the ride-out line and the turn's events as shown, each with the number
// of the ride-out that showed it.
struct Page {
    // The number of the newest ride-out. Each host compares its own number with this one, so
    // raising it is all it takes to cancel the older ones.
    int generation = 0;
    // Cancels every ride-out of the page, the newest included.
    bool stopped = false;
    QStringList lines;      // "<n> <key or none>"
    QStringList shown;      // "<n> <kind>=<text>"
    QStringList follows;    // "<n> <run id> replay|resumed"
    QList<QPointer<LoopRun>> runs;
    std::function<void(int, const std::optional<RideOutView> &)> onShow;

    // Counts before returning, so the first ride-out is number 1. From this moment the hosts of
    // earlier numbers report themselves cancelled.
    int begin() { return ++generation; }
};

// What the host does with a stream handed to it: note the follow, show its events and wait for its
// payload. Page and run are taken as shared pointers by value, so both live in the coroutine frame
// until the run is done.
QCoro::Task<std::optional<FinalPayload>> followRun(std::shared_ptr<Page> page, int number, std::shared_ptr<LoopRun> run,
                                                   bool resumed)
{
    page->follows.append(QStringLiteral("%1 %2 %3").arg(number).arg(run->runId().value_or("?"), resumed ? "resumed" : "replay"));
    // A replay tells the run from its beginning, so what this ride-out showed before would appear
    // twice. A resumed stream goes on from there and clears nothing. The space after the number
    // keeps ride-out 1 from matching the entries of ride-out 10.
    if (!resumed) page->shown.removeIf([number](const QString &s) { return s.startsWith(QString::number(number) + ' '); });
    page->runs.append(run.get());
    // Events are written under the number of the ride-out that follows the run, even when a newer
    // one has begun. A stale event would therefore show up under the old number, where the tests
    // look for it.
    onEachEvent(run.get(), run.get(), [page, number](const LoopEvent &e) {
        page->shown.append(QStringLiteral("%1 %2=%3").arg(number).arg(loopKindName(e.kind()), e.text()));
    });
    // An empty payload means the stream ended without an answer.
    co_return co_await run->done();
}

// The host of ride-out number `number`: cancelled once the page stopped the run or
// a newer ride-out started.
std::shared_ptr<NetRideOutIO> hostFor(std::shared_ptr<Page> page, int number, std::optional<SentRound> held = std::nullopt)
{
    // The ride-out says whether the stream is a replay or a resumed one; the host only passes it
    // on with its own number.
    auto follow = [page, number](std::shared_ptr<LoopRun> run, bool resumed) {
        return followRun(page, number, std::move(run), resumed);
    };
    // Worked out anew on every call, so a stop or a newer ride-out counts from the next check on.
    auto cancelled = [page, number] { return page->stopped || page->generation != number; };
    auto show = [page, number](std::optional<RideOutView> view) {
        // A view that is taken away is recorded too, as "none". The expected lists therefore also
        // show when the line was cleared.
        page->lines.append(QStringLiteral("%1 %2").arg(number).arg(rideOutKey(view).value_or("none")));
        // Called after the line is recorded, so a test that cancels from this hook still finds
        // that line in the list.
        if (page->onShow) page->onShow(number, view);
    };
    // Makes the body of a resume request when one is sent. parkedRunResumed checks the approval
    // mode and the working directory given here on the request that arrives.
    auto resumeBody = [] {
        return resumeBodyFor("ask", {}, QJsonObject{{"cwd", "/w"}}, {"read_file"}, std::nullopt, false);
    };
    // Without a held round there is nothing the ride-out could post again; only the tests about
    // client tools pass one.
    return std::make_shared<NetRideOutIO>(follow, cancelled, show, resumeBody, std::move(held));
}

// The request id has to equal the request_id of the listed run that waits for client tools, which
// is q1 in the listings below. The one result belongs to call c1.
SentRound heldRound()
{
    SentRound round;
    round.requestId = "q1";
    round.results.insert("c1", QStringLiteral("ok"));
    round.approvalMode = "ask";
    round.context = QJsonObject{{"cwd", "/w"}};
    return round;
}

// Method and path of each request in the order given, such as "GET /agent/runs", so that a whole
// exchange can be compared in one go.
QStringList paths(const QList<FakeRequest> &requests)
{
    QStringList out;
    for (const FakeRequest &r : requests) out.append(QString::fromLatin1(r.method + ' ' + r.path));
    return out;
}

// Puts the ride-out's number before each expected entry, in the form the Page records: 1 and
// "none" give "1 none".
QStringList prefixed(int number, const QStringList &items)
{
    QStringList out;
    for (const QString &s : items) out.append(QString::number(number) + ' ' + s);
    return out;
}

}  // namespace

// Lets a FakeAnswer be a column of the data tables, since QTest::addColumn and QFETCH carry values
// as meta types. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(qv::test::FakeAnswer)

class TstSupervisionNet : public QObject {
    Q_OBJECT

    FakeAppliance *m_fake = nullptr;
    // Made anew for each test, so the list of sleeps starts empty and time begins afresh.
    ScopedVirtualClock *m_clock = nullptr;

    // The waits asked of the virtual clock, in milliseconds and in order. A wait of zero is listed
    // as well. This is how minutes of back-off are checked without spending them.
    QList<qint64> sleeps() const { return m_clock->clock.sleeps(); }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each row of its data table, so no
    // scripted answer, recorded request or sleep carries over. The clock comes first, so that what
    // is made afterwards already runs on it.
    void init()
    {
        m_clock = new ScopedVirtualClock;
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        setBackendBase(m_fake->baseUrl());
        // The token the authorization checks expect to find as "Bearer tok-1".
        setBearerToken(QStringLiteral("tok-1"));
        // Empty handlers replace whatever was set before, so a session event in one test calls
        // nothing left from another.
        setOnSessionExpired({});
        setOnRenewToken({});
        // A stream nobody ends is cut by the client after this much silence.
        LoopRun::setIdleLimitMs(3'000);
    }
    void cleanup()
    {
        // Let closed streams and their sockets go before the appliance does.
        QTest::qWait(20);
        // Deleted by hand although it has a parent: the parent is the test object, which outlives
        // all the rows, and each row needs its own appliance gone.
        delete m_fake;
        m_fake = nullptr;
        // The limit is a static setting of LoopRun and would otherwise outlast the test.
        LoopRun::setIdleLimitMs(60'000);
        delete m_clock;
        m_clock = nullptr;
    }

    // ---- the ride-out ------------------------------------------------------------

    void streamCutThenReattached()
    {
        auto page = std::make_shared<Page>();
        // The listing first fails (the appliance restarting), then lists the run live
        // twice; the first attach is cut after one event, the second brings the answer.
        m_fake->on("GET", "/agent/runs",
                   {FakeAnswer::json(503, "{}"), listing("[{'run_id':'r1','done':false}]")});
        m_fake->on("GET", "/agent/runs/r1/attach",
                   {cutStream(frame("think", "{'text':'first'}")),
                    FakeAnswer::events(frame("think", "{'text':'second'}") + finalFrame("done"))});
        // Takes the number before the host is made. A host with any other number would count as
        // cancelled from the start.
        const int n = page->begin();
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        // firstStep() turns the end of the stream into the first decision, here a wait, and
        // rideOut() carries on from that until it has an answer, gives up or is cancelled.
        auto out = launch(rideOut(firstStep(s, endOf(StreamEndKind::cut), retryNow()), hostFor(page, n)));
        QVERIFY(settled(out));
        const RideOutResult &r = *out->value;
        QVERIFY(r.payload);
        QCOMPARE(r.payload->answer, QString("done"));
        QCOMPARE(r.reposted, false);
        QVERIFY(!r.view);
        // The first cut gives the reconnecting line and the 503 the restarting one. The second cut
        // shows restarting again, where a cut with no 503 before it shows reconnecting, as in
        // cancelledAtEveryStep: the ride-out remembers that the appliance was restarting.
        QCOMPARE(page->lines, prefixed(n, {"ride_out_reconnecting", "ride_out_restarting", "none",
                                           "ride_out_restarting", "none"}));
        QCOMPARE(page->follows, prefixed(n, {"r1 replay", "r1 replay"}));
        // The replay cleared the first attach's events.
        QCOMPARE(page->shown, prefixed(n, {"think=second", "finalAnswer="}));
        // The answered attach started the budget again: the back-off restarts at 1 s.
        QCOMPARE(sleeps(), (QList<qint64>{1'000, 2'000, 1'000}));
        // Only two listings are scripted but three are asked for: the last scripted answer is
        // given again for each further request.
        QCOMPARE(paths(m_fake->requests()),
                 (QStringList{"GET /agent/runs", "GET /agent/runs", "GET /agent/runs/r1/attach", "GET /agent/runs",
                              "GET /agent/runs/r1/attach"}));
    }

    void parkedRunResumed()
    {
        auto page = std::make_shared<Page>();
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','state':'interrupted','resumable':true}]")});
        // The appliance goes on with the run under a new id. The attach has to go to r2, the id in
        // this answer; r1 has no attach scripted here.
        m_fake->on("POST", "/agent/runs/r1/resume", {FakeAnswer::json(202, js("{'run_id':'r2'}"))});
        m_fake->on("GET", "/agent/runs/r2/attach",
                   {FakeAnswer::events(frame("action", "{'tool':'read_file'}") + finalFrame("resumed"))});
        const int n = page->begin();
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), true);
        auto out = launch(
            rideOut(firstStep(s, endOf(StreamEndKind::parked, QString("shutdown")), retryNow()), hostFor(page, n)));
        QVERIFY(settled(out));
        QCOMPARE(out->value->payload->answer, QString("resumed"));
        // The reason "shutdown" gives the restarting line from the first wait on. The listing then
        // shows the run as resumable, and the resume follows without asking the user.
        QCOMPARE(page->lines, prefixed(n, {"ride_out_restarting", "ride_out_resuming", "none"}));
        QCOMPARE(page->follows, prefixed(n, {"r2 resumed"}));
        const QList<FakeRequest> resumes = m_fake->requestsTo("/agent/runs/r1/resume");
        QCOMPARE(resumes.size(), 1);
        // Reads the body back as the appliance got it, to check that what the host's resumeBody
        // made was really sent.
        const QJsonObject body = QJsonDocument::fromJson(resumes.first().body).object();
        QCOMPARE(body.value("client_tools"), QJsonValue(true));
        QCOMPARE(body.value("approval_mode"), QJsonValue("ask"));
        QCOMPARE(body.value("context").toObject().value("cwd"), QJsonValue("/w"));
        QCOMPARE(resumes.first().authorization(), QByteArray("Bearer tok-1"));
    }

    // Each row is one answer to the resume request, with the lines and waits that follow from it.
    // Where the ride-out goes on, the listing is empty, so the last line tells what it concludes
    // from a run that is no longer listed.
    void resumeOutcomes_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::newRow("taken elsewhere") << FakeAnswer::json(409, "{}")
                                         << QStringList{"ride_out_resuming", "ride_out_reconnecting", "ride_out_elsewhere"}
                                         << QList<qint64>{1'000};
        // An unknown run ends the ride-out at once: no wait, and so no listing either.
        QTest::newRow("run unknown") << FakeAnswer::json(404, "{}") << QStringList{"ride_out_resuming", "ride_out_lost"}
                                     << QList<qint64>{};
        // A 500 is final, while the 504 below is treated as a restart and waited out.
        QTest::newRow("server error") << FakeAnswer::json(500, "{}")
                                      << QStringList{"ride_out_resuming", "ride_out_failed"} << QList<qint64>{};
        // The seconds of Retry-After take the place of the first back-off step, so the wait is
        // 7'000 ms and not 1'000.
        QTest::newRow("gateway time-out, retry after 7 s")
            << FakeAnswer::json(504, "{}").retryAfter("7")
            << QStringList{"ride_out_resuming", "ride_out_restarting", "ride_out_elsewhere"} << QList<qint64>{7'000};
        // Ends as lost where 409, 504 and a dropped connection end as elsewhere, though all four
        // then see the same empty listing. A 429 says the resume was not taken up; the others
        // leave open that the run goes on in another place.
        QTest::newRow("too many requests") << FakeAnswer::json(429, "{}")
                                           << QStringList{"ride_out_resuming", "ride_out_reconnecting", "ride_out_lost"}
                                           << QList<qint64>{1'000};
        QTest::newRow("no answer") << FakeAnswer::faulty(FakeAnswer::Fault::drop)
                                   << QStringList{"ride_out_resuming", "ride_out_reconnecting", "ride_out_elsewhere"}
                                   << QList<qint64>{1'000};
    }
    void resumeOutcomes()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(QStringList, lines);
        QFETCH(QList<qint64>, waits);
        m_fake->on("POST", "/agent/runs/r1/resume", {answer});
        m_fake->on("GET", "/agent/runs", {listing("[]")});
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        // Starts with the resume itself, so ride_out_resuming is the first line and no wait comes
        // before it.
        auto out = launch(
            rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), ResumeStep{"r1"}}, hostFor(page, n)));
        QVERIFY(settled(out));
        QVERIFY(!out->value->payload);
        QCOMPARE(page->lines, prefixed(n, lines));
        QCOMPARE(sleeps(), waits);
        // None of these answers leads to a stream, so the host is never asked to follow one.
        QVERIFY(page->follows.isEmpty());
        // One resume asked for (Qt's network layer sends a request again, once, when
        // the connection closes without an answer).
        if (answer.fault == FakeAnswer::Fault::none) QCOMPARE(m_fake->requestsTo("/agent/runs/r1/resume").size(), 1);
    }

    void interruptedRunPickedUpAtStart()
    {
        // The client starts while the appliance lists an interrupted run of a
        // conversation that still waits for its answer.
        auto page = std::make_shared<Page>();
        m_fake->on("GET", "/agent/runs",
                   {listing("[{'run_id':'r9','conversation_id':'c1','state':'interrupted','resumable':true,"
                            "'started_at':5,'loop_run_id':'L9'},"
                            "{'run_id':'r8','conversation_id':'c2','state':'interrupted','started_at':6}]")});
        // Unlike the answer in parkedRunResumed, this one names no run id, and the attach goes to
        // the id that was resumed, r9.
        m_fake->on("POST", "/agent/runs/r9/resume", {FakeAnswer::json(202, "{}")});
        m_fake->on("GET", "/agent/runs/r9/attach", {FakeAnswer::events(finalFrame("picked up"))});

        auto listed = launch(api().listRuns());
        QVERIFY(settled(listed));
        // The outcome holds a value that can itself be empty, so there are two things to check:
        // that the task ended, and that it brought a listing.
        QVERIFY(*listed->value);
        // Conversation c1 ends in an assistant row still without its answer, c2 in one that has
        // it. Only the run of c1 is therefore picked, although both runs are listed as
        // interrupted.
        const RecoverableRows waiting("c1", {{"user", false}, {"assistant", false}});
        const RecoverableRows answered("c2", {{"user", false}, {"assistant", true}});
        // Takes pointers to the two local row sets, which have to live until the call returns.
        const QList<RecoverTarget> targets =
            pickRunsToRecover(QJsonValue(**listed->value), {&waiting, &answered}, {});
        QCOMPARE(targets.size(), 1);
        const auto start = startupStep(targets.first(), retryNow());
        QVERIFY(start);
        // The loop_run_id of the listing belongs to the target as well, so the run can be
        // recognised by L9 and not only by r9.
        QVERIFY(start->first.target.contains(QString("L9")));

        const int n = page->begin();
        auto out = launch(rideOut(*start, hostFor(page, n)));
        QVERIFY(settled(out));
        QCOMPARE(out->value->payload->answer, QString("picked up"));
        QCOMPARE(page->lines, prefixed(n, {"ride_out_resuming", "none"}));
        QCOMPARE(page->follows, prefixed(n, {"r9 resumed"}));
        // At start the listing is already known, so the ride-out goes straight to the resume with
        // no wait before it.
        QVERIFY(sleeps().isEmpty());
    }

    void applianceAwayPastTheBudget_data()
    {
        QTest::addColumn<int>("status");  // 0: connections refused
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QString>("line");
        QTest::addColumn<qint64>("secondWait");
        // With nothing said about when to come back, the back-off doubles: 1'000 ms first, then
        // 2'000.
        QTest::newRow("refused") << 0 << QByteArray() << "ride_out_reconnecting" << qint64(2'000);
        QTest::newRow("too many requests") << 429 << QByteArray() << "ride_out_reconnecting" << qint64(2'000);
        QTest::newRow("restarting, retry after 20 s") << 503 << QByteArray("20") << "ride_out_restarting" << qint64(20'000);
        // A long Retry-After is held to 30 s, so one answer cannot use up half of the budget.
        QTest::newRow("gateway, retry after 90 s") << 502 << QByteArray("90") << "ride_out_restarting" << qint64(30'000);
    }
    void applianceAwayPastTheBudget()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, line);
        QFETCH(qint64, secondWait);
        // Nothing listens for the client here, so this row has no status code and records no
        // requests.
        if (status == 0) {
            m_fake->refuse();
        } else {
            FakeAnswer away = FakeAnswer::json(status, "{}");
            if (!retryAfter.isEmpty()) away.retryAfter(retryAfter);
            m_fake->on("GET", "/agent/runs", {away});
        }
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        // Read from the virtual clock, so the difference taken at the end is the time the waits
        // added up to and not the time the test took.
        const qint64 started = retryNow();
        auto out = launch(rideOut(firstStep(s, endOf(StreamEndKind::cut), retryNow()), hostFor(page, n)));
        QVERIFY(settled(out));
        const RideOutResult &r = *out->value;
        QVERIFY(!r.payload);
        // Giving up is a result of its own: no payload, but a view that says why. The same view is
        // also the last line shown on the page.
        QVERIFY(r.view && std::holds_alternative<RideOutEnded>(*r.view));
        QCOMPARE(std::get<RideOutEnded>(*r.view).reason, GiveUp::timeout);
        QCOMPARE(page->lines.last(), QString::number(n) + " ride_out_timeout");
        // The first line follows the cut (reconnecting); later ones what the appliance said.
        QCOMPARE(page->lines.value(1), QString::number(n) + ' ' + line);
        // The second wait is the one to look at: the first was decided by the cut, before the
        // appliance had said anything.
        QCOMPARE(sleeps().value(1), secondWait);
        qint64 total = 0;
        for (qint64 ms : sleeps()) total += ms;
        QCOMPARE(total, qint64(180'000));  // the last wait is cut to the end of the budget
        QCOMPARE(retryNow() - started, qint64(180'000));
        QVERIFY(page->follows.isEmpty());
        // Each wait is followed by one listing, the last one included, which is asked right at the
        // end of the budget. Refused connections never reach the appliance's record, so that row
        // is left out.
        if (status != 0) QCOMPARE(m_fake->requestsTo("/agent/runs").size(), sleeps().size());
    }

    void resumeOfferedAndTaken()
    {
        auto page = std::make_shared<Page>();
        // The run could be resumed, but it stopped because its model was not there. The ride-out
        // then offers the resume to the user and does not ask for it by itself.
        m_fake->on("GET", "/agent/runs",
                   {listing("[{'run_id':'r1','state':'interrupted','resumable':true,'reason':'model_unavailable'}]")});
        m_fake->on("POST", "/agent/runs/r1/resume", {FakeAnswer::json(202, "{}")});
        m_fake->on("GET", "/agent/runs/r1/attach", {FakeAnswer::events(finalFrame("back"))});

        const int first = page->begin();
        const RideOutState parked = RideOutState::fresh(kTarget, retryNow(), false);
        auto offered = launch(rideOut(
            firstStep(parked, endOf(StreamEndKind::parked, QString("model_unavailable")), retryNow()), hostFor(page, first)));
        QVERIFY(settled(offered));
        QVERIFY(!offered->value->payload);
        QVERIFY(offered->value->view && std::holds_alternative<RideOutOffer>(*offered->value->view));
        // The offer carries the run id, which is what the page needs to start the second ride-out
        // with a resume of that run.
        QCOMPARE(std::get<RideOutOffer>(*offered->value->view).runId, QString("r1"));
        // The listing was asked at once, without a waiting line.
        QCOMPARE(page->lines, prefixed(first, {"ride_out_model_gone"}));
        // The wait of zero still goes through the clock and is recorded, although it shows no
        // line.
        QCOMPARE(sleeps(), QList<qint64>{0});
        QVERIFY(m_fake->requestsTo("/agent/runs/r1/resume").isEmpty());

        // The user takes the offer: a new ride-out that starts with the resume.
        const int second = page->begin();
        // Starts at the resume step with a fresh state, so nothing of the first ride-out's waits
        // counts against it.
        auto taken = launch(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), ResumeStep{"r1"}},
                                    hostFor(page, second)));
        QVERIFY(settled(taken));
        QCOMPARE(taken->value->payload->answer, QString("back"));
        // Skips the one line of the first ride-out; both have written to the same page.
        QCOMPARE(page->lines.mid(1), prefixed(second, {"ride_out_resuming", "none"}));
        QCOMPARE(page->follows, prefixed(second, {"r1 resumed"}));
    }

    void heldRoundPostedAgain()
    {
        // The run waits for client tools whose results were posted when the appliance
        // went away: the held round is posted again, once, and its answer ends the ride-out.
        auto page = std::make_shared<Page>();
        // The request_id equals that of the held round. This tells the ride-out that its results
        // are the ones the run is waiting for.
        m_fake->on("GET", "/agent/runs",
                   {listing("[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]")});
        m_fake->on("POST", "/agent/tool_result",
                   {FakeAnswer::json(200, js("{'answer':'after tools','success':true,'stop_reason':'done','iterations':2}"))});
        const int n = page->begin();
        // A wait of zero makes the ride-out begin with the listing and without a waiting line, so
        // "none" is the only line expected.
        auto out = launch(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), WaitStep{0}},
                                  hostFor(page, n, heldRound())));
        QVERIFY(settled(out));
        QCOMPARE(out->value->payload->answer, QString("after tools"));
        // Tells the caller that the payload came from the round posted again and not from a stream
        // that was followed.
        QCOMPARE(out->value->reposted, true);
        QCOMPARE(page->lines, prefixed(n, {"none"}));
        const QList<FakeRequest> posts = m_fake->requestsTo("/agent/tool_result");
        QCOMPARE(posts.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(posts.first().body).object();
        QCOMPARE(body.value("request_id"), QJsonValue("q1"));
        QCOMPARE(body.value("results").toObject().value("c1"), QJsonValue("ok"));
    }

    // Each row is one way an attach can go. The result column reads "payload" with the answer,
    // "view" with the key of the last view, or "empty" when there is neither.
    void attachOutcomes_data()
    {
        QTest::addColumn<FakeAnswer>("attach");
        QTest::addColumn<QByteArray>("after");  // the listing after the attach
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::addColumn<QString>("result");
        const QByteArray none = "[]";
        const QByteArray modelGone = "[{'run_id':'r1','state':'interrupted','resumable':true,'reason':'model_unavailable'}]";
        // The ride-out has waited twice already: an unanswered attach keeps the back-off
        // going (4 s), an answered one starts the budget again (1 s).
        QTest::newRow("run gone")
            << FakeAnswer::json(404, "{}") << none << QStringList{"none", "ride_out_reconnecting", "ride_out_lost"}
            << QList<qint64>{4'000} << "view ride_out_lost";
        // An event stream that ends without a single event still counts as answered. The budget
        // starts again and the wait is 1 s, where the 404 above leads to 4 s.
        QTest::newRow("closed at once")
            << FakeAnswer::events({}) << none << QStringList{"none", "ride_out_reconnecting", "ride_out_lost"}
            << QList<qint64>{1'000} << "view ride_out_lost";
        // The run itself has failed, so there is nothing to ride out: no listing is asked, and the
        // result holds neither payload nor view.
        QTest::newRow("run failed") << FakeAnswer::events(frame("error", "{'text':'boom'}")) << none
                                    << QStringList{"none", "none"} << QList<qint64>{} << "empty";
        // The reason asks for a listing at once, hence the wait of zero. The listing confirms the
        // run as resumable, and the ride-out ends with the offer.
        QTest::newRow("parked, model gone")
            << FakeAnswer::events(frame("parked", "{'reason':'model_unavailable'}")) << modelGone
            << QStringList{"none", "ride_out_model_gone"} << QList<qint64>{0} << "view ride_out_model_gone";
        // The retry_after inside the event counts in seconds like the header does: 12 gives a wait
        // of 12'000 ms.
        QTest::newRow("parked for a restart")
            << FakeAnswer::events(frame("parked", "{'reason':'shutdown','retry_after':12}")) << none
            << QStringList{"none", "ride_out_restarting", "ride_out_lost"} << QList<qint64>{12'000} << "view ride_out_lost";
        // The notice comes before the cut and changes what the cut means: the line says restarting
        // and not reconnecting. It names no time, so the wait is the first back-off step.
        QTest::newRow("cut after a shutdown notice")
            << cutStream(frame("notice", "{'code':'parked_shutdown','text':'restarting'}")) << none
            << QStringList{"none", "ride_out_restarting", "ride_out_lost"} << QList<qint64>{1'000} << "view ride_out_lost";
        QTest::newRow("answer") << FakeAnswer::events(finalFrame("fine")) << none << QStringList{"none"}
                                << QList<qint64>{} << "payload fine";
    }
    void attachOutcomes()
    {
        QFETCH(FakeAnswer, attach);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, lines);
        QFETCH(QList<qint64>, waits);
        QFETCH(QString, result);
        m_fake->on("GET", "/agent/runs/r1/attach", {attach});
        m_fake->on("GET", "/agent/runs", {FakeAnswer::json(200, "{\"runs\":" + js(after) + "}")});
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        // Two waits already made means the next one is the third step of 1, 2, 4 s. Starting at
        // zero would give 1 s in every case and hide whether the budget was started again.
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false).copy({.waits = 2});
        // Enters at the attach. The false makes it a replay, which the recorded follows confirm.
        auto out = launch(rideOut(Decision{s, AttachStep{"r1", false}}, hostFor(page, n)));
        QVERIFY(settled(out));
        const RideOutResult &r = *out->value;
        QString got = QStringLiteral("empty");
        if (r.payload) got = "payload " + r.payload->answer;
        else if (r.view) got = "view " + rideOutKey(r.view).value_or("?");
        QCOMPARE(got, result);
        QCOMPARE(page->lines, prefixed(n, lines));
        QCOMPARE(sleeps(), waits);
        // Holds for the 404 row as well: the run is handed to the host to follow before it is
        // known how the attach will be answered.
        QCOMPARE(page->follows, prefixed(n, {"r1 replay"}));
    }

    void repostOutcomes_data()
    {
        QTest::addColumn<FakeAnswer>("answer");  // to the round posted again
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("reposted");
        // The appliance says the run was parked, so the post brought no answer. The ride-out
        // waits, lists again, finds the run live and gets its answer from the attach.
        QTest::newRow("parked") << FakeAnswer::json(503, js("{'parked':true,'reason':'shutdown'}"))
                                << QStringList{"none", "ride_out_restarting", "none"} << false;
        // The repost's own waits for the restarting server show on the line too.
        QTest::newRow("appliance stays away") << FakeAnswer::json(503, "{}")
                                              << QStringList{"none", "ride_out_restarting", "none"} << false;
        // A refused round does not end the ride-out: it waits, with the reconnecting line, and
        // then looks at the run again.
        QTest::newRow("refused") << FakeAnswer::json(400, js("{'detail':'no'}"))
                                 << QStringList{"none", "ride_out_reconnecting", "none"} << false;
        QTest::newRow("answered") << FakeAnswer::json(200, js("{'answer':'round','success':true}"))
                                  << QStringList{"none"} << true;
    }
    void repostOutcomes()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(QStringList, lines);
        QFETCH(bool, reposted);
        m_fake->on("POST", "/agent/tool_result", {answer});
        // The first listing asks for the held round, the second shows the run live. A ride-out
        // whose post failed is thus led to the attach and not to another post.
        m_fake->on("GET", "/agent/runs",
                   {listing("[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]"),
                    listing("[{'run_id':'r1','done':false}]")});
        m_fake->on("GET", "/agent/runs/r1/attach", {FakeAnswer::events(finalFrame("after"))});
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        auto out = launch(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), WaitStep{0}},
                                  hostFor(page, n, heldRound())));
        QVERIFY(settled(out));
        const RideOutResult &r = *out->value;
        QVERIFY(r.payload);
        // The two ways to an answer carry different texts: "round" comes from the post, "after"
        // from the attach.
        QCOMPARE(r.payload->answer, QString(reposted ? "round" : "after"));
        QCOMPARE(r.reposted, reposted);
        // The line as the user saw it: a view shown again on each wait is one line.
        QStringList seen;
        for (const QString &line : page->lines)
            if (seen.isEmpty() || seen.last() != line) seen.append(line);
        QCOMPARE(seen, prefixed(n, lines));
        // Only the last sleep is compared, because the retries of the post itself sleep on the
        // same clock in the row where the appliance stays away.
        if (!reposted) {
            // A re-post without a payload starts the budget again, whatever made it fail.
            QCOMPARE(sleeps().last(), qint64(1'000));
            QCOMPARE(page->follows, prefixed(n, {"r1 replay"}));
        }
    }

    void applianceThatKeepsCuttingIsRiddenUntilCancelled()
    {
        // Every answered attach starts the budget again, so a run that is listed live
        // and whose stream is cut at once every time is ridden out without end: only
        // the cancelled test ends it (a script whose last answers repeat would never
        // let the ride-out finish by itself).
        auto page = std::make_shared<Page>();
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','done':false}]")});
        int attaches = 0;
        m_fake->on("GET", "/agent/runs/r1/attach", [&, page](const FakeRequest &) {
            // Stops the page while the fifth attach is being answered. The stream's cut then
            // reaches a cancelled ride-out, which makes no sixth attach.
            if (++attaches == 5) page->stopped = true;
            return cutStream(frame("think", "{'text':'again'}"));
        });
        const int n = page->begin();
        auto out = launch(rideOut(
            firstStep(RideOutState::fresh(kTarget, retryNow(), false), endOf(StreamEndKind::cut), retryNow()),
            hostFor(page, n)));
        QVERIFY(settled(out));
        // A cancelled ride-out has no payload and no view: it leaves nothing for the page to show.
        QVERIFY(out->value->isEmpty());
        QCOMPARE(attaches, 5);
        // Without the new start after each answered attach these would grow as 1, 2, 4 s and on.
        // Five equal waits show that the budget began again every time.
        QCOMPARE(sleeps(), (QList<qint64>{1'000, 1'000, 1'000, 1'000, 1'000}));
        // The line was cleared for the fifth attach, and the cut after the cancel puts no
        // reconnecting line back.
        QCOMPARE(page->lines.last(), QString::number(n) + " none");
    }

    void cancelledRepostStopsItsRetries()
    {
        // The held round's post is told to try again later, and meanwhile the page stops the run.
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]")});
        // The page is stopped before the answer leaves, so the cancel already holds when the
        // client reads the 503. The same answer without a cancel is tried again, as in
        // repostOutcomes.
        m_fake->on("POST", "/agent/tool_result", [page](const FakeRequest &) {
            page->stopped = true;
            return FakeAnswer::json(503, "{}");
        });
        auto out = launch(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), WaitStep{0}},
                                  hostFor(page, n, heldRound())));
        QVERIFY(settled(out));
        QVERIFY(out->value->isEmpty());
        QCOMPARE(m_fake->requestsTo("/agent/tool_result").size(), 1);
        // The cancel also ends the ride-out itself: no second listing follows the post.
        QCOMPARE(paths(m_fake->requests()), (QStringList{"GET /agent/runs", "POST /agent/tool_result"}));
    }

    void cancelledAtEveryStep_data()
    {
        QTest::addColumn<QString>("cancelAt");
        // How many requests of the sequence get through. From 3 on the attach is reached, and the
        // test then has to play the stream as well.
        QTest::addColumn<int>("requestsMade");  // of the full sequence below
        QTest::addColumn<int>("linesShown");
        QTest::newRow("before the start") << "start" << 0 << 0;
        // The waiting line is shown first and cancels from its own hook, so one line stands but no
        // listing is asked.
        QTest::newRow("during the wait") << "wait" << 0 << 1;
        QTest::newRow("during the listing") << "listing" << 1 << 1;
        QTest::newRow("during the resume") << "resume" << 2 << 2;
        // The third line is the "none" that clears the page when the resumed stream is followed.
        QTest::newRow("during the attach") << "attach" << 3 << 3;
        QTest::newRow("during the re-post") << "repost" << 5 << 5;
    }
    void cancelledAtEveryStep()
    {
        QFETCH(QString, cancelAt);
        QFETCH(int, requestsMade);
        QFETCH(int, linesShown);
        // Uncancelled, this ride-out waits, finds the run interrupted, resumes it,
        // follows the resumed stream until it is cut, waits, finds the run waiting for
        // client tools and posts the held round again, whose answer would end it.
        const QStringList sequence{"GET /agent/runs", "POST /agent/runs/r1/resume", "GET /agent/runs/r1/attach",
                                   "GET /agent/runs", "POST /agent/tool_result"};
        const QStringList lines{"ride_out_reconnecting", "ride_out_resuming", "none", "ride_out_reconnecting", "none"};
        auto page = std::make_shared<Page>();
        const int n = page->begin();
        // Starts at -1, which no count can equal, so a row whose cancel never happened fails in
        // the last two checks.
        int shownWhenCancelled = -1;
        int linesWhenCancelled = -1;
        // Keeps the counts of the first call only, since a handler can run more than once and
        // later counts would hide what arrived after the cancel.
        auto cancel = [&, page] {
            if (page->stopped) return;
            page->stopped = true;
            shownWhenCancelled = int(page->shown.size());
            linesWhenCancelled = int(page->lines.size());
        };
        // The handler outlives this call, so it copies the point and the answer. The test's own
        // locals are taken by reference, because the cancel has to change them.
        auto when = [&](const QString &point, FakeAnswer answer) -> FakeHandler {
            return [&, point, answer](const FakeRequest &) {
                if (cancelAt == point) cancel();
                return answer;
            };
        };
        int listings = 0;
        // The same path has to tell two stories: the run is interrupted at first, and after the
        // resumed stream was cut it waits for client tools.
        m_fake->on("GET", "/agent/runs", [&](const FakeRequest &) {
            if (cancelAt == "listing") cancel();
            return ++listings == 1 ? listing("[{'run_id':'r1','state':'interrupted','resumable':true}]")
                                   : listing("[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]");
        });
        m_fake->on("POST", "/agent/runs/r1/resume", when("resume", FakeAnswer::json(202, "{}")));
        // Kept open, so that the test decides when events come and when the stream breaks off.
        FakeAnswer resumedStream = openStream(frame("think", "{'text':'before'}"));
        m_fake->on("GET", "/agent/runs/r1/attach", [&, resumedStream](const FakeRequest &) { return resumedStream; });
        m_fake->on("POST", "/agent/tool_result",
                   when("repost", FakeAnswer::json(200, js("{'answer':'late','success':true}"))));
        page->onShow = [&](int, const std::optional<RideOutView> &view) {
            if (cancelAt == "wait" && view && std::holds_alternative<RideOutWaiting>(*view)) cancel();
        };
        // Has to come before launch(), which already runs the task up to its first suspension.
        if (cancelAt == "start") cancel();

        auto out = launch(rideOut(firstStep(RideOutState::fresh(kTarget, retryNow(), false), endOf(StreamEndKind::cut),
                                            retryNow()),
                                  hostFor(page, n, heldRound())));
        // The test plays the resumed stream: one event, then (once cancelled during
        // it) more events that must not be shown, then a cut.
        if (requestsMade >= 3) {
            // Streams are counted from 0 in the order they are opened; this ride-out opens only
            // one.
            auto stream = launch(m_fake->waitForStream(0));
            QVERIFY(settled(stream));
            FakeStream *s = *stream->value;
            QVERIFY(s);
            QVERIFY(QTest::qWaitFor([&] { return page->shown.size() == 1; }, kWaitBoundMs));
            // Comes after the first event has been shown, so the count kept at the cancel is 1 and
            // either later event would raise it.
            if (cancelAt == "attach") cancel();
            s->push(frame("think", "{'text':'after'}"));
            // Gives the event time to arrive by itself, so that it is not only lost together with
            // the cut.
            QTest::qWait(50);
            s->push(frame("action", "{'tool':'late'}"));
            s->cut();
        }
        QVERIFY(settled(out));
        QVERIFY(out->value->isEmpty());
        // Takes the first requestsMade entries. Any request beyond the step where the cancel fell
        // makes the lists differ.
        QCOMPARE(paths(m_fake->requests()), sequence.mid(0, requestsMade));
        QCOMPARE(page->lines, prefixed(n, lines.mid(0, linesShown)));
        // Nothing reached the page after the cancel.
        QCOMPARE(int(page->lines.size()), linesWhenCancelled);
        QCOMPARE(int(page->shown.size()), shownWhenCancelled);
    }

    void newerRideOutSupersedesOlder()
    {
        auto page = std::make_shared<Page>();
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','done':false}]")});
        m_fake->on("POST", "/agent/runs/r1/resume", {FakeAnswer::json(202, "{}")});
        // Handed out in order: the older ride-out gets the first stream, the newer one the second.
        // The different texts show whose events reach the page.
        m_fake->on("GET", "/agent/runs/r1/attach",
                   {openStream(frame("think", "{'text':'old'}")), openStream(frame("think", "{'text':'new'}"))});

        const int older = page->begin();
        auto olderOut = launch(rideOut(
            firstStep(RideOutState::fresh(kTarget, retryNow(), false), endOf(StreamEndKind::cut), retryNow()),
            hostFor(page, older)));
        auto first = launch(m_fake->waitForStream(0));
        QVERIFY(settled(first));
        QVERIFY(QTest::qWaitFor([&] { return page->shown.contains(QString::number(older) + " think=old"); }, kWaitBoundMs));

        // While the older ride-out follows the stream, a newer one of the same
        // conversation starts (the user resumed the run).
        const int newer = page->begin();
        // The newer number was taken just before, so the older ride-out is already cancelled while
        // its stream is still open.
        auto newerOut = launch(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), ResumeStep{"r1"}},
                                       hostFor(page, newer)));
        auto second = launch(m_fake->waitForStream(1));
        QVERIFY(settled(second));
        QVERIFY(QTest::qWaitFor([&] { return page->shown.contains(QString::number(newer) + " think=new"); }, kWaitBoundMs));
        // A snapshot of the older ride-out's lines at the time it was replaced. The same filter at
        // the end has to give the same list, so not even a clearing "none" may be added.
        const QStringList olderLines = page->lines.filter(QRegularExpression("^" + QString::number(older) + " "));

        // The old stream goes on: nothing of it may reach the page any more.
        FakeStream *oldStream = *first->value;
        oldStream->push(frame("think", "{'text':'stale'}"));
        // Real time for the stale event to arrive; without it the checks could pass only because
        // they looked too early.
        QTest::qWait(50);
        oldStream->push(finalFrame("stale answer"));
        oldStream->finish();
        QVERIFY(settled(olderOut));
        // Even a proper final answer on the old stream is dropped, since it reaches a ride-out
        // that is no longer the page's newest.
        QVERIFY(olderOut->value->isEmpty());

        FakeStream *newStream = *second->value;
        newStream->push(finalFrame("new answer"));
        newStream->finish();
        QVERIFY(settled(newerOut));
        QCOMPARE(newerOut->value->payload->answer, QString("new answer"));

        // The replay of the newer ride-out clears only entries with its own number, so the older
        // one's first event is still there.
        QCOMPARE(page->shown.filter(QRegularExpression("^" + QString::number(older) + " ")),
                 prefixed(older, {"think=old"}));
        QCOMPARE(page->lines.filter(QRegularExpression("^" + QString::number(older) + " ")), olderLines);
        QCOMPARE(page->shown.filter(QRegularExpression("^" + QString::number(newer) + " ")),
                 prefixed(newer, {"think=new", "finalAnswer="}));
    }

    // ---- the round preview -----------------------------------------------------------

    void previewEndedBeforeItsAttach()
    {
        // A failed listing, then one that lists the run but not live; the preview
        // ends while that second listing is answered.
        std::unique_ptr<RoundPreview> preview;
        int listings = 0;
        m_fake->on("GET", "/agent/runs", [&](const FakeRequest &) {
            if (++listings == 1) return FakeAnswer::json(500, "{}");
            if (listings == 2) preview->end();
            // From the third listing on the run would be live. A preview that went on polling
            // would attach, and the checks below would see it.
            return listing(listings == 2 ? "[{'run_id':'r1','done':false,'state':'interrupted'}]"
                                         : "[{'run_id':'r1','done':false}]");
        });
        QList<LoopEvent> got;
        // Made after the handler that uses it. That is in order because the first listing is asked
        // only once start() has been called, and the handler reads the pointer when it runs.
        preview = std::make_unique<RoundPreview>(m_clock->clock, [] { return false; }, 0, "r1",
                                                 [&](const LoopEvent &e) { got.append(e); },
                                                 std::make_shared<NetRoundPreviewIO>());
        preview->start();
        QVERIFY(QTest::qWaitFor([&] { return listings == 2; }, kWaitBoundMs));
        QTest::qWait(100);  // were it still polling, the next listing would come within this
        QCOMPARE(listings, 2);
        QVERIFY(!preview->attached());
        QVERIFY(m_fake->requestsTo("/agent/runs/r1/attach").isEmpty());
        // One wait before each listing: 150 ms, then 250. The failed first listing did not end the
        // polling.
        QCOMPARE(sleeps(), (QList<qint64>{150, 250}));
        QVERIFY(got.isEmpty());
    }

    void previewEndedDuringItsAttach()
    {
        std::unique_ptr<RoundPreview> preview;
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','done':false}]")});
        // The preview ends while its attach request is being answered.
        m_fake->on("GET", "/agent/runs/r1/attach", [&](const FakeRequest &) {
            // Ends the preview after the request has been sent and before its answer arrives, the
            // moment at which a stream could open for a preview nobody wants any more.
            preview->end();
            return openStream(frame("think", "{'text':'too late'}"));
        });
        QList<LoopEvent> got;
        preview = std::make_unique<RoundPreview>(m_clock->clock, [] { return false; }, 0, "r1",
                                                 [&](const LoopEvent &e) { got.append(e); },
                                                 std::make_shared<NetRoundPreviewIO>());
        preview->start();
        QVERIFY(QTest::qWaitFor([&] { return !m_fake->requestsTo("/agent/runs/r1/attach").isEmpty(); }, kWaitBoundMs));
        QVERIFY(preview->ended());
        // The client lets go of the stream; nothing of it is shown.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Every stream has to be closed, not just the first, because a request whose owner
                // has gone could still leave one behind.
                for (FakeStream *s : m_fake->openStreams())
                    if (s->isOpen()) return false;
                return true;
            },
            kWaitBoundMs));
        QTest::qWait(50);
        QVERIFY(got.isEmpty());
        QCOMPARE(m_fake->requestsTo("/agent/runs").size(), 1);
    }

    void previewEndedAfterItsAttach()
    {
        // The first listing does not say whether the run is done, and that is not taken as live.
        // The preview polls again and attaches on the second, which says 'done':false.
        m_fake->on("GET", "/agent/runs",
                   {listing("[{'run_id':'r1'}]"), listing("[{'run_id':'r1','done':false}]")});
        // The appliance replays the posted result's observation first; then the round goes on.
        m_fake->on("GET", "/agent/runs/r1/attach",
                   {openStream(frame("observe", "{'text':'posted'}") + frame("think", "{'text':'t'}") +
                               frame("notice", "{'code':'reattached_partial','text':'partial'}") +
                               frame("observe", "{'text':'new'}") + frame("final", "{'answer':'x','success':true}"))});
        QList<LoopEvent> got;
        // The 1 is the number of results already posted, so that many observations are skipped. Of
        // the five events, "posted" is skipped, the notice and the final are not passed on, and
        // think and the observation "new" remain: two events.
        RoundPreview preview(m_clock->clock, [] { return false; }, 1, "r1", [&](const LoopEvent &e) { got.append(e); },
                             std::make_shared<NetRoundPreviewIO>());
        preview.start();
        auto stream = launch(m_fake->waitForStream(0));
        QVERIFY(settled(stream));
        FakeStream *s = *stream->value;
        QVERIFY(s);
        QVERIFY(QTest::qWaitFor([&] { return got.size() == 2; }, kWaitBoundMs));
        // A little longer than the condition needs, so that an event wrongly passed on after the
        // second one would show in the count.
        QTest::qWait(30);
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(0).kind(), LoopKind::think);
        QCOMPARE(got.at(1).kind(), LoopKind::observe);
        QCOMPARE(got.at(1).text(), QString("new"));
        QVERIFY(preview.attached());
        QCOMPARE(sleeps(), (QList<qint64>{150, 250}));

        // The final event before this one did not close the preview: an action pushed later is
        // still shown, until end() is called.
        s->push(frame("action", "{'tool':'shown'}"));
        QVERIFY(QTest::qWaitFor([&] { return got.size() == 3; }, kWaitBoundMs));

        // After the end the stream is closed by the client and nothing more is shown.
        preview.end();
        s->push(frame("action", "{'tool':'after the end'}"));
        QVERIFY(QTest::qWaitFor([&] { return !s || !s->isOpen(); }, kWaitBoundMs));
        QTest::qWait(50);
        QCOMPARE(got.size(), 3);
        QCOMPARE(m_fake->requestsTo("/agent/runs/r1/attach").size(), 1);
    }

    void previewCancelledWhileAttached()
    {
        m_fake->on("GET", "/agent/runs", {listing("[{'run_id':'r1','done':false}]")});
        m_fake->on("GET", "/agent/runs/r1/attach", {openStream(frame("think", "{'text':'a'}"))});
        bool cancelled = false;
        QList<LoopEvent> got;
        RoundPreview preview(m_clock->clock, [&] { return cancelled; }, 0, "r1", [&](const LoopEvent &e) { got.append(e); },
                             std::make_shared<NetRoundPreviewIO>());
        preview.start();
        QVERIFY(QTest::qWaitFor([&] { return got.size() == 1; }, kWaitBoundMs));
        // Only the flag changes here; the preview is not told and its stream stays open. The next
        // event has to be held back by asking the flag as it arrives.
        cancelled = true;  // the page went away or the run was stopped
        auto stream = launch(m_fake->waitForStream(0));
        QVERIFY(settled(stream));
        (*stream->value)->push(frame("think", "{'text':'b'}"));
        QTest::qWait(100);
        QCOMPARE(got.size(), 1);
        // Ended by hand, before the preview and the locals its callbacks refer to go out of scope.
        preview.end();
    }

    // ---- the model-wait poll ---------------------------------------------------------

    void modelWaitPolled()
    {
        // Three answers in turn: a proper one, one whose flag is not a boolean, and a 404 that
        // ends the poll.
        m_fake->on("GET", "/agent/runs/r1/model_wait",
                   {FakeAnswer::json(200, js("{'waiting':true,'waited_s':12.9}")),
                    FakeAnswer::json(200, js("{'waiting':'yes'}")), FakeAnswer::json(404, "{}")});
        QList<ModelWait> waits;
        // There is no start() call: the poll begins when it is made.
        ModelWaitPoll poll(m_clock->clock, modelWaitFetch("r1"), [] { return false; }, [&](const ModelWait &w) { waits.append(w); });
        QVERIFY(QTest::qWaitFor([&] { return poll.stopped(); }, kWaitBoundMs));
        // 12.9 s is cut to 12, not rounded to 13. The text 'yes' does not count as waiting and
        // gives false with 0. The 404 reports nothing, so two entries stand for three requests.
        QCOMPARE(waits, (QList<ModelWait>{ModelWait{true, 12}, ModelWait{false, 0}}));
        // The first look comes after 3 s and the later ones 10 s apart, so a run that answers
        // quickly is hardly asked about.
        QCOMPARE(sleeps(), (QList<qint64>{3'000, 10'000, 10'000}));
        QCOMPARE(m_fake->requestsTo("/agent/runs/r1/model_wait").size(), 3);
        QCOMPARE(m_fake->requests().first().authorization(), QByteArray("Bearer tok-1"));
    }

    void modelWaitStoppedOrDoneDuringTheFetch_data()
    {
        QTest::addColumn<bool>("stop");  // else the run is done meanwhile
        QTest::newRow("stopped") << true;
        QTest::newRow("done") << false;
    }
    void modelWaitStoppedOrDoneDuringTheFetch()
    {
        QFETCH(bool, stop);
        std::unique_ptr<ModelWaitPoll> poll;
        bool done = false;
        // The change is made while the answer is on its way, so the poll has to look at its state
        // again after the fetch and not only before it.
        m_fake->on("GET", "/agent/runs/r1/model_wait", [&](const FakeRequest &) {
            if (stop) poll->stop();
            else done = true;
            return FakeAnswer::json(200, js("{'waiting':true,'waited_s':3}"));
        });
        QList<ModelWait> waits;
        poll = std::make_unique<ModelWaitPoll>(m_clock->clock, modelWaitFetch("r1"), [&] { return done; },
                                               [&](const ModelWait &w) { waits.append(w); });
        // In the second row nobody calls stop(): the poll finds the run done and stops by itself.
        QVERIFY(QTest::qWaitFor([&] { return poll->stopped(); }, kWaitBoundMs));
        QTest::qWait(50);
        // The answer said waiting, but it came too late to be reported.
        QVERIFY(waits.isEmpty());
        QCOMPARE(m_fake->requestsTo("/agent/runs/r1/model_wait").size(), 1);
        QCOMPARE(sleeps(), QList<qint64>{3'000});
    }
};

// Runs on a QCoreApplication: an event loop and networking are enough here, and no display is
// needed. The include below brings in the meta-object code, because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSupervisionNet)
#include "tst_supervision_net.moc"
