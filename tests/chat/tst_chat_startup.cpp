// What the chat controller does at start and on its timers, end to end against
// the fake appliance on the virtual clock: the feature list and its 600 s reload,
// the governance sensors, the resources, the model list and the pins it drops,
// the stored page choices, and the recovery of runs that the appliance still
// works on.

#include "core/stream.h"
#include "i18n/tr.h"
#include "support/chat_harness.h"
#include "support/coro_test.h"
#include "support/wait_bound.h"
#include "tools/endpoint_sensor.h"
#include "tools/usb_sensor.h"

#include <QJsonArray>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

// Each test scripts the fake's answers first, then opens a page and looks for the effect in the
// page state, the chat store, the prompts, the host log or the fake's request log. Advancing
// h->timers only fires timers, while answers still arrive through the event loop. So a check that
// something happened polls with qWaitFor, and a check that nothing happened first gives the loop a
// short qWait. The sensors are configured through static functions and outlive a test, which is
// why init and cleanup both reset them.
ProgramOutput answered(const QByteArray &out) { return ProgramOutput{true, true, 0, out}; }

// Builds the listing of one removable disk with a partition per label. drives({"A", "B"}) gives
// /dev/sdb1 with uuid u-A and /dev/sdb2 with uuid u-B; an empty list gives the disk without
// children. The uuid depends on the label alone, so a drive keeps its identity from one listing to
// the next. Labels go into the JSON unescaped and must not contain quotes.
QByteArray drives(const QStringList &labels)
{
    QStringList parts;
    int n = 1;
    for (const QString &l : labels)
        parts.append(QStringLiteral("{\"path\":\"/dev/sdb%1\",\"label\":\"%2\",\"uuid\":\"u-%2\",\"mountpoint\":null,"
                                    "\"rm\":true,\"hotplug\":true,\"type\":\"part\"}")
                         .arg(n++)
                         .arg(l));
    return QStringLiteral("{\"blockdevices\":[{\"path\":\"/dev/sdb\",\"label\":null,\"uuid\":null,\"mountpoint\":null,"
                          "\"rm\":true,\"hotplug\":true,\"type\":\"disk\",\"children\":[%1]}]}")
        .arg(parts.join(','))
        .toUtf8();
}

}  // namespace

class TstChatStartup : public QObject {
    Q_OBJECT

    std::unique_ptr<ChatHarness> h;
    // Only the first element is ever read. Tests replace the whole list to change what the next
    // look finds; an empty list stands for no partitions.
    QList<QByteArray> m_drives;

    void features(const QByteArray &body) { h->answer("GET", "/api/governance/my-features", {FakeAnswer::json(200, sq(body))}); }
    // Counts requests, not successes: a load answered with 500 counts as well.
    int featureLoads() const { return int(h->fake.requestsTo("/api/governance/my-features").size()); }

private Q_SLOTS:
    void init()
    {
        h = std::make_unique<ChatHarness>();
        // The reset must come before the setters below, or it would take the fakes away again.
        UsbSensor::resetForTests();
        EndpointSensor::resetForTests();
        m_drives.clear();
        // m_drives is read when the query runs, not when the runner is installed, so a test can
        // attach a drive between two ticks.
        UsbSensor::setQueryRunner([this]() -> QCoro::Task<ProgramOutput> {
            co_return answered(m_drives.isEmpty() ? drives({}) : m_drives.first());
        });
        // One host resolves, to the same address that the ss output below shows as the peer, so a
        // scan finds a single known endpoint in use.
        EndpointSensor::setResolver([](QString host) -> QCoro::Task<QStringList> {
            if (host == QLatin1String("api.openai.com")) co_return QStringList{"1.2.3.4"};
            co_return QStringList{};
        });
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("id-1"); });
        // Programs other than ss get a default ProgramOutput, so only the connection line carries
        // data.
        EndpointSensor::setRunner([](QString program, QStringList) -> QCoro::Task<ProgramOutput> {
            if (program == QLatin1String("ss"))
                co_return answered("ESTAB 0 0 10.0.0.5:1 1.2.3.4:443 users:((\"curl\",pid=42,fd=3))\n");
            co_return ProgramOutput{};
        });
        h->fake.on("POST", "/api/governance/endpoint-report", {FakeAnswer::json(200, "{}")});
        h->fake.on("POST", "/api/governance/usb-event", {FakeAnswer::json(200, "{}")});
    }

    void cleanup()
    {
        // The harness goes first, so nothing it owns is still alive when the sensors lose their
        // fake runners.
        h.reset();
        UsbSensor::resetForTests();
        EndpointSensor::resetForTests();
    }

    void featureFlags_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("images");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<bool>("sensing");
        QTest::addColumn<int>("cap");  // -1: none
        QTest::newRow("all on") << QByteArray("{'enabled_features':['multimodal.image_analysis','multimodal.voice_input'],"
                                              "'endpoint_sensor':true,'server_transcript':1}")
                                << true << true << true << 1;
        // A map with content but no server_transcript gives capability 0, while the empty map
        // further down gives none at all. The two must stay distinct.
        QTest::newRow("no list: sensing still read") << QByteArray("{'endpoint_sensor':true}") << false << false << true << 0;
        // Only the JSON value true switches sensing on; the string 'true' here and the number 1 in
        // the next row leave it off.
        QTest::newRow("sensor flag not exactly true") << QByteArray("{'endpoint_sensor':'true'}") << false << false << false << 0;
        QTest::newRow("sensor flag one") << QByteArray("{'endpoint_sensor':1}") << false << false << false << 0;
        QTest::newRow("empty map") << QByteArray("{}") << false << false << false << -1;
    }

    void featureFlags()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, images);
        QFETCH(bool, voice);
        QFETCH(bool, sensing);
        QFETCH(int, cap);
        features(body);
        auto page = h->page();
        // The state holds its starting values until the load is finished, so comparing earlier
        // would let the rows that expect false pass without testing anything.
        QVERIFY(QTest::qWaitFor([&] { return page->featuresLoad()->isFinished(); }, kWaitBoundMs));
        QCOMPARE(page->state().imageAnalysis, images);
        QCOMPARE(page->state().voiceInput, voice);
        QCOMPARE(page->state().endpointSensing, sensing);
        // A cap of -1 maps to the empty capability; 0 is a real value and is compared as one.
        QCOMPARE(page->state().transcriptCap, cap < 0 ? TranscriptCapability() : TranscriptCapability(cap));
        // The server address is recorded whatever the capability is, also for the empty map.
        QCOMPARE(page->state().transcriptServer, std::optional<QString>(h->fake.baseUrl()));
    }

    // Reloaded every 600 s; a failed load switches everything off until the next
    // good one; while sensing is on each load scans the endpoints and reports.
    void featuresReloadEveryTenMinutesAndAFailureSwitchesThemOff()
    {
        features("{'enabled_features':['multimodal.image_analysis','multimodal.voice_input'],'endpoint_sensor':true}");
        auto page = h->page();
        QVERIFY(QTest::qWaitFor([&] { return page->featuresLoad()->isFinished(); }, kWaitBoundMs));
        QVERIFY(page->state().imageAnalysis);
        // The first load turns sensing on, and that same load already sends a report without
        // waiting for a timer.
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/api/governance/endpoint-report").size() == 1; }, kWaitBoundMs));
        QCOMPARE(jsonBody(h->fake.requestsTo("/api/governance/endpoint-report").first()).value("machine_id").toString(),
                 QStringLiteral("id-1"));
        h->answer("GET", "/api/governance/my-features", {FakeAnswer::json(500, "{}")});
        // 599 s is one second short of the period, so the count must still be 1; the further 1 s
        // below completes the 600 s and triggers the second load. The failing answer is scripted
        // before the clock moves so that this load meets it.
        h->timers.advance(599'000);
        QTest::qWait(20);
        QCOMPARE(featureLoads(), 1);
        h->timers.advance(1'000);
        // The wait watches one flag only; the others are checked without waiting because the same
        // failed load clears them all.
        QVERIFY(QTest::qWaitFor([&] { return !page->state().imageAnalysis; }, kWaitBoundMs));
        QCOMPARE(featureLoads(), 2);
        QVERIFY(!page->state().voiceInput);
        QVERIFY(!page->state().endpointSensing);
        QVERIFY(!page->state().transcriptCap);
        // Still the one report from the first load: the failed load left sensing off, so it
        // scanned nothing.
        QCOMPARE(h->fake.requestsTo("/api/governance/endpoint-report").size(), 1);
        features("{'enabled_features':['multimodal.voice_input']}");
        h->timers.advance(600'000);
        QVERIFY(QTest::qWaitFor([&] { return page->state().voiceInput; }, kWaitBoundMs));
        QCOMPARE(featureLoads(), 3);
        // Disposing the page must stop its reload timer: 1,200 s would otherwise bring two more
        // loads.
        page->dispose();
        h->timers.advance(1'200'000);
        QTest::qWait(20);
        QCOMPARE(featureLoads(), 3);
    }

    // The drive poll ticks every 30 s and looks only while sensing is on: the first
    // look only records, a drive attached after it is reported at the next tick.
    void drivesPolledEveryThirtySecondsOnlyWhileSensing()
    {
        features("{'endpoint_sensor':false}");
        // Drive A is present from the start, but the first tick falls while sensing is off, so it
        // is not recorded yet.
        m_drives = {drives({"A"})};
        auto page = h->page();
        QVERIFY(QTest::qWaitFor([&] { return page->featuresLoad()->isFinished(); }, kWaitBoundMs));
        h->timers.advance(30'000);
        QTest::qWait(20);
        QCOMPARE(h->fake.requestsTo("/api/governance/usb-event").size(), 0);
        // Sets the flag directly instead of through a feature load. This holds because the whole
        // test advances only 180 s; a reload at 600 s would read the scripted false and switch it
        // off again.
        page->pageState().endpointSensing = true;
        h->timers.advance(30'000);  // baseline: A
        QTest::qWait(20);
        QCOMPARE(h->fake.requestsTo("/api/governance/usb-event").size(), 0);
        // B appears just after the tick at 60 s. At 89 s nothing has been sent, and the tick at 90
        // s reports it.
        m_drives = {drives({"A", "B"})};
        h->timers.advance(29'000);
        QTest::qWait(20);
        QCOMPARE(h->fake.requestsTo("/api/governance/usb-event").size(), 0);
        h->timers.advance(1'000);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/api/governance/usb-event").size() == 1; }, kWaitBoundMs));
        QVERIFY(QString::fromUtf8(h->fake.requestsTo("/api/governance/usb-event").first().body).contains("B"));
        // Off: drives attached meanwhile are reported once it is on again.
        page->pageState().endpointSensing = false;
        m_drives = {drives({"A", "B", "C"})};
        // Two ticks pass, at 120 s and 150 s, without a look, so the count stays at 1.
        h->timers.advance(60'000);
        QTest::qWait(20);
        QCOMPARE(h->fake.requestsTo("/api/governance/usb-event").size(), 1);
        // The drives recorded before the pause are kept, so at 180 s the comparison is A, B
        // against A, B, C. Had the pause cleared them, this look would only record and C would go
        // unreported.
        page->pageState().endpointSensing = true;
        h->timers.advance(30'000);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/api/governance/usb-event").size() == 2; }, kWaitBoundMs));
        // The page registers exactly two repeating timers, the feature reload and then the drive
        // poll; the comparison fixes their order too.
        QCOMPARE(QList<qint64>({600'000, 30'000}), h->timers.periods());
    }

    void resourcesAndStoredChoices()
    {
        // The entry 'junk' is not an object and is skipped without spoiling the rest, so two of
        // three resources remain.
        h->answer("GET", "/api/resources/mine", {FakeAnswer::json(200, sq("{'resources':[{'id':'db1'},'junk',{'id':'db2'}]}"))});
        // The choices are stored before the page is opened, because it takes them up at start.
        h->prefs.setBool("show_logs", false);
        h->prefs.setBool("artifacts_panel_open", true);
        h->prefs.setString("chat_mode", "auto");
        auto page = h->page();
        QVERIFY(QTest::qWaitFor([&] { return page->state().resources.size() == 2; }, kWaitBoundMs));
        QVERIFY(!page->state().showLogs);
        QVERIFY(page->state().panelOpen);
        QCOMPARE(page->approvalMode(), QStringLiteral("auto"));
        // An unknown stored mode falls back to "ask". A second page is opened because the first
        // has already taken its mode.
        h->prefs.setString("chat_mode", "bogus");
        auto second = h->page();
        QCOMPARE(second->state().mode, QStringLiteral("ask"));
    }

    // Each good load drops the pins (and the remembered model) that are no longer
    // listed, with one long notice naming each gone model once, and offers once to
    // clear the active conversation's pin when its model is unavailable.
    void modelLoadsDropGonePins()
    {
        // Besides a usable and an unavailable model the list holds two malformed entries, one with
        // a number as its name and one without a name. They stay in the state, hence the count of
        // 4 below, and do not disturb the pin check.
        h->answer("GET", "/models",
                  {FakeAnswer::json(200, sq("{'models':[{'name':'keep','source':'cloud'},{'name':'tired','source':'cloud',"
                                            "'available':false,'reason':'over quota'},{'name':5,'source':'cloud'},{'source':'cloud'}]}"))});
        const QString oldA = h->chats.newChat().id;
        const QString kept = h->chats.newChat().id;
        const QString vanished = h->chats.newChat().id;
        const QString oldB = h->chats.newChat().id;
        const QString tired = h->chats.newChat().id;
        h->chats.setModel(kept, QStringLiteral("keep"));
        h->chats.setModel(vanished, QStringLiteral("vanished"));
        h->chats.setModel(tired, QStringLiteral("tired"));
        h->chats.setModel(oldA, QStringLiteral("old-7b"));
        h->chats.setModel(oldB, QStringLiteral("old-7b"));  // remembered for new chats
        // Only the active conversation's pin can bring up the offer, so the one pinned to the
        // unavailable model is made active.
        h->chats.setActive(tired);
        QList<QPair<QString, int>> notices;
        // The page is created without starting, so that the notice signal is connected before the
        // first load can emit it.
        auto page = h->page(false);
        connect(page.get(), &ChatController::notice, this,
                [&](const QString &text, int ms) { notices.append({text, ms}); });
        page->start();

        QVERIFY(QTest::qWaitFor([&] { return !notices.isEmpty(); }, kWaitBoundMs));
        QCOMPARE(notices.size(), 1);
        // old-7b is pinned by two conversations yet named once. The text comes from the same
        // translation call as the product's, so the test holds in any language.
        QCOMPARE(notices[0].first, qv::tr(QStringLiteral("pin_gone"), {{"model", "old-7b, vanished"}}));
        QCOMPARE(notices[0].second, 8'000);
        for (const QString &id : {oldA, oldB, vanished}) QCOMPARE(h->chats.byId(id)->model, std::nullopt);
        QCOMPARE(h->chats.byId(kept)->model, std::optional<QString>("keep"));
        // A model that is listed but unavailable is not gone: its pin stays and is left to the
        // offer.
        QCOMPARE(h->chats.byId(tired)->model, std::optional<QString>("tired"));
        // The last pin set was old-7b, so the remembered model goes too, and new chats no longer
        // start with it.
        QCOMPARE(h->chats.rememberedModel(), std::nullopt);
        QCOMPARE(page->state().models.size(), 4);
        QCOMPARE(h->prompts->asked, QStringList{"offer:pin_unavailable"});
        QVERIFY(h->prompts->offers.first().text.contains(QStringLiteral("over quota")));

        // Loaded again (the chip's menu opened): nothing more to drop, no second offer.
        QVERIFY(finished(launch(page->loadModels())));
        QCOMPARE(h->fake.requestsTo("/models").size(), 2);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(h->prompts->asked.size(), 1);
        // Runs the offer's first action as if the user had chosen it. Until then the pin had
        // survived both loads, so the offer alone changes nothing.
        h->prompts->offerActions.first()();
        QCOMPARE(h->chats.byId(tired)->model, std::nullopt);
    }

    // A failed load keeps every pin and shows the failure; a good empty list then
    // drops them all.
    void aFailedModelLoadKeepsThePins()
    {
        // The answers are served in order: the load at start meets the 500, the explicit one
        // further down the empty list.
        h->answer("GET", "/models", {FakeAnswer::json(500, "{}"), FakeAnswer::json(200, "{\"models\":[]}")});
        const QString a = h->chats.newChat().id;
        const QString b = h->chats.newChat().id;
        h->chats.setModel(a, QStringLiteral("m-1"));
        h->chats.setModel(b, QStringLiteral("m-2"));
        QStringList notices;
        auto page = h->page(false);
        connect(page.get(), &ChatController::notice, this, [&](const QString &text) { notices.append(text); });
        page->start();
        QVERIFY(QTest::qWaitFor([&] { return page->state().modelsFailed; }, kWaitBoundMs));
        QCOMPARE(h->chats.byId(a)->model, std::optional<QString>("m-1"));
        // The remembered model is the one pinned last, m-2, and a failure leaves it alone just
        // like the pins.
        QCOMPARE(h->chats.rememberedModel(), std::optional<QString>("m-2"));
        // No notice on failure: a list that could not be read says nothing about which models are
        // gone.
        QVERIFY(notices.isEmpty());

        QVERIFY(finished(launch(page->loadModels())));
        QVERIFY(!page->state().modelsFailed);
        QCOMPARE(h->chats.byId(a)->model, std::nullopt);
        QCOMPARE(h->chats.byId(b)->model, std::nullopt);
        QCOMPARE(h->chats.rememberedModel(), std::nullopt);
        // m-2 is named first: it belongs to the newer conversation and is also the remembered
        // model.
        QCOMPARE(notices, QStringList{qv::tr(QStringLiteral("pin_gone"), {{"model", "m-2, m-1"}})});

        // A page gone before the answer came changes nothing.
        h->chats.setModel(a, QStringLiteral("m-1"));
        // The load is launched but not awaited, so dispose() runs while its answer is outstanding.
        // The task must still finish, but without dropping the new pin or sending a second notice.
        auto late = launch(page->loadModels());
        page->dispose();
        QVERIFY(finished(late));
        QCOMPARE(h->chats.byId(a)->model, std::optional<QString>("m-1"));
        QCOMPARE(notices.size(), 1);
    }

    // A run the appliance still works on is attached again once per process, its
    // answer stored; a second page does not take it up again.
    void aLiveRunIsRecoveredOncePerProcess()
    {
        // This conversation ends with the user's message, so an answer is still owed to it.
        const Conversation waiting = h->chats.newChat();
        h->chats.addMessageTo(waiting.id, "user", "still working?");
        const Conversation answered = h->chats.newChat();
        h->chats.addMessageTo(answered.id, "user", "q");
        // The other conversation already ends with an answer that carries a verdict, so its run r8
        // must be left alone although it started last.
        MessageAssurance verdict;
        verdict.verdict = QStringLiteral("verified");
        h->chats.addMessageTo(answered.id, "assistant", "a", verdict);
        // Two runs name the waiting conversation, started at 1 and 5. The later one, r9, is taken
        // up and the run called old is never attached.
        h->answer("GET", "/agent/runs",
                   {FakeAnswer::json(200, sq("{'runs':[{'run_id':'old','conversation_id':'" + waiting.id.toUtf8() + "','started_at':1},"
                                             "{'run_id':'r9','conversation_id':'" + waiting.id.toUtf8() + "','started_at':5},"
                                             "{'run_id':'r8','conversation_id':'" + answered.id.toUtf8() + "','started_at':9}]}"))});
        // The notice about reattaching is dropped, while the other one is stored as a message.
        // With the user's line and the final answer that makes the three lines expected below.
        h->fake.on("GET", "/agent/runs/r9/attach",
                   {FakeAnswer::events(sseFrame("notice", "{'message':'reattached to your run','code':'x'}") +
                                       sseFrame("notice", "{'message':'fresh news','code':'x'}") +
                                       sseFrame("final", "{'answer':'finished meanwhile','success':true,'run_id':'r9'}"))});
        // An earlier error status does not keep the run from being recovered; it is replaced by
        // "done" at the end.
        h->chats.setStatus(waiting.id, QStringLiteral("error"));
        auto page = h->page();
        // Recovery hangs on this call, not on the start of the page.
        page->afterFirstFrame();
        QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, waiting.id).size() == 3; }, kWaitBoundMs));
        QCOMPARE(messageLines(h->chats, waiting.id), QStringList({"u:still working?", "a:fresh news", "a:finished meanwhile"}));
        QCOMPARE(h->hostLog, QStringList{QStringLiteral("recovered %1 finished meanwhile live").arg(waiting.id)});
        QCOMPARE(h->fake.requestsTo("/agent/runs/r9/attach").size(), 1);
        QCOMPARE(h->fake.requestsTo("/agent/runs/r8/attach").size(), 0);
        QCOMPARE(h->fake.requestsTo("/agent/runs/old/attach").size(), 0);
        QCOMPARE(h->chats.byId(waiting.id)->status, std::optional<QString>("done"));
        const ChatRun *run = page->runFor(waiting.id);
        QCOMPARE(run->runId, std::optional<QString>("r9"));
        // This page did not send the turn, so it has no sent text to hold.
        QVERIFY(!run->lastSentText);

        auto second = h->page();
        second->afterFirstFrame();
        // Waits until the second page has asked for the listing. Without this the count of
        // attaches could pass merely because recovery had not begun.
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs").size() == 2; }, kWaitBoundMs));
        QTest::qWait(50);
        QCOMPARE(h->fake.requestsTo("/agent/runs/r9/attach").size(), 1);
    }

    // A recovered run that waits for the user shows what it waits for: its
    // approval card or its question, as before the client went away.
    void aRecoveredRunShowsWhatItWaitsFor_data()
    {
        // A fragment of a JSON object, without braces, that is spliced into the final event below.
        QTest::addColumn<QByteArray>("held");
        QTest::addColumn<bool>("question");
        QTest::newRow("approval") << QByteArray("'pending_approval':{'approval_id':'ap-1','pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make'}}]}")
                                  << false;
        QTest::newRow("question") << QByteArray("'pending_question':{'request_id':'rq-1','question_id':'q-1','question':'Which one?',"
                                                "'options':[{'label':'A'},{'label':'B'}]}")
                                  << true;
    }
    void aRecoveredRunShowsWhatItWaitsFor()
    {
        QFETCH(QByteArray, held);
        QFETCH(bool, question);
        const Conversation waiting = h->chats.newChat();
        h->chats.addMessageTo(waiting.id, "user", "run the demo");
        h->answer("GET", "/agent/runs",
                  {FakeAnswer::json(200, sq("{'runs':[{'run_id':'r5','conversation_id':'" + waiting.id.toUtf8() +
                                            "','started_at':3,'done':false}]}"))});
        // The stream replays the steps taken so far and closes with a final event that has an
        // empty answer and success false. What the run waits for travels in that last event.
        h->fake.on("GET", "/agent/runs/r5/attach",
                   {FakeAnswer::events(sseFrame("meta", "{'run_id':'r5'}") +
                                       sseFrame("action", "{'tool':'list_dir','args':{'path':'.'}}") +
                                       sseFrame("observe", "'a.txt'") +
                                       finalFrame("'answer':'','success':false,'run_id':'r5'," + held))});
        auto page = h->page();
        page->afterFirstFrame();
        QVERIFY(QTest::qWaitFor([&] { return h->hostLog.size() == 1; }, kWaitBoundMs));
        const ChatRun *run = page->runFor(waiting.id);
        QVERIFY(run);
        // The host log entry and the pending state need not appear at the same moment, so this is
        // polled rather than checked once.
        QTRY_VERIFY_WITH_TIMEOUT(question ? run->pendingQuestion.has_value() : run->pendingApproval.has_value(), kWaitBoundMs);
        if (question) QCOMPARE(run->pendingQuestion->questionId, QStringLiteral("q-1"));
        else QCOMPARE(run->pendingApproval->approvalId, QStringLiteral("ap-1"));
        QVERIFY(!run->events.isEmpty());  // the trace shows the steps taken so far
        // The empty answer is not stored as a message; the conversation still ends with the user's
        // line.
        QCOMPARE(messageLines(h->chats, waiting.id), QStringList{"u:run the demo"});
    }

    void recoveryStartsARideOutForHeldRuns_data()
    {
        // Begins with a comma because it is appended as a second entry of the runs list. The first
        // entry ties r3 to the conversation; this one repeats the run id and adds its state, so
        // recovery has to combine both.
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("log");  // %1: conversation id
        // The loop run id is handed on after the run id, which gives "r3,L3"; rows without one
        // give "r3" alone.
        QTest::newRow("awaiting client tools: attach step")
            << QByteArray(",{'run_id':'r3','state':'awaiting_client_tools','loop_run_id':'L3'}")
            << "rideOut %1 r3,L3 step4";
        QTest::newRow("interrupted for the model: offer step")
            << QByteArray(",{'run_id':'r3','state':'interrupted','reason':'model_unavailable'}")
            << "rideOut %1 r3 step1";
        // The state is the same as in the row above, so the reason alone decides between offering
        // and resuming.
        QTest::newRow("interrupted otherwise: resume step")
            << QByteArray(",{'run_id':'r3','state':'interrupted','reason':'restart'}")
            << "rideOut %1 r3 step3";
    }

    void recoveryStartsARideOutForHeldRuns()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QString, log);
        const Conversation chat = h->chats.newChat();
        h->chats.addMessageTo(chat.id, "user", "hello?");
        h->answer("GET", "/agent/runs",
                   {FakeAnswer::json(200, sq("{'runs':[{'run_id':'r3','conversation_id':'" + chat.id.toUtf8() + "'}" + extra + "]}"))});
        auto page = h->page();
        page->afterFirstFrame();
        QVERIFY(QTest::qWaitFor([&] { return !h->hostLog.isEmpty(); }, kWaitBoundMs));
        QCOMPARE(h->hostLog, QStringList{log.arg(chat.id)});
        // The conversation counts as running while the ride-out lasts, and its watchdog is set.
        QCOMPARE(h->chats.byId(chat.id)->status, std::optional<QString>("running"));
        QVERIFY(page->runFor(chat.id)->watchdog);
        // Recovery itself does not attach to a held run; it only hands the ride-out to the host,
        // as the log shows.
        QCOMPARE(h->fake.requestsTo("/agent/runs/r3/attach").size(), 0);
    }

    // A conversation at work when the listing comes is left alone: its tools run, or
    // the user typed a turn while the listing was on its way and it is still starting
    // (taking the old run up would drop that turn).
    void aConversationThatStartedWorkingIsLeftAlone_data()
    {
        QTest::addColumn<bool>("starting");
        QTest::newRow("tools running") << false;
        QTest::newRow("a turn starting") << true;
    }
    void aConversationThatStartedWorkingIsLeftAlone()
    {
        QFETCH(bool, starting);
        const Conversation chat = h->chats.newChat();
        h->chats.addMessageTo(chat.id, "user", "hello?");
        h->answer("GET", "/agent/runs", {FakeAnswer::json(200, sq("{'runs':[{'run_id':'r4','conversation_id':'" + chat.id.toUtf8() + "'}]}"))});
        auto page = h->page();
        // Both operands are bool fields, so the conditional yields the field itself and atWork
        // writes straight into the run. The run must therefore stay at the same place for the
        // whole test.
        bool &atWork = starting ? page->ensureRun(chat.id).starting : page->ensureRun(chat.id).toolsRunning;
        atWork = true;
        // Calls recoverRuns directly so that the test can wait for the pass to end, then leaves 30
        // ms in which a wrongly sent attach would show.
        QVERIFY(finished(launch(page->recoverRuns())));
        QTest::qWait(30);
        QCOMPARE(h->fake.requestsTo("/agent/runs/r4/attach").size(), 0);
        // Not marked as taken up: a later page may still recover it.
        atWork = false;
        // The attach answer is scripted only now, since the first pass must not ask for it.
        h->fake.on("GET", "/agent/runs/r4/attach", {FakeAnswer::events(sseFrame("final", "{'answer':'late','success':true}"))});
        QVERIFY(finished(launch(page->recoverRuns())));
        // One attach after the second pass on the same page shows that skipping the run did not
        // use up its single recovery.
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs/r4/attach").size() == 1; }, kWaitBoundMs));
    }
};

QTEST_GUILESS_MAIN(TstChatStartup)
#include "tst_chat_startup.moc"
