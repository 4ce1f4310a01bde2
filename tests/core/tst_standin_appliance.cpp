// The stand-in appliance program as the client meets it: started as scripts/run.sh
// starts it, and talked to through the client's own API client, run stream and
// readers, so each answer is read the way the window reads it.

#include "core/api_client.h"
#include "core/appliance_session.h"
#include "core/history_compose.h"
#include "core/restored_steps.h"
#include "core/run_recovery.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "present/settings_rules.h"
#include "present/task_schedule.h"
#include "support/coro_test.h"
#include "support/helper_process.h"
#include "support/standin_process.h"
#include "tools/executor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace qv;

namespace {


using StandIn = test::StandInProcess;

// Points the client at the address and signs in as the demo account.
bool signIn(ApiClient &api, const QString &base)
{
    setBackendBase(base);
    setBearerToken(std::nullopt);
    const LoginResult result =
        test::run(api.login(QStringLiteral("demo"), QStringLiteral("quorvane-demo"), std::nullopt));
    if (!result.token) return false;
    setBearerToken(result.token->accessToken);
    return true;
}

AgentLoopRequest turn(const QString &message, const QString &conversationId)
{
    AgentLoopRequest r;
    r.message = message;
    r.context = QJsonObject{{QStringLiteral("cwd"), QStringLiteral("/tmp")},
                            {QStringLiteral("conversation_id"), conversationId}};
    r.approvalMode = QStringLiteral("ask");
    r.clientTurnId = QStringLiteral("ct-0123456789abcdef");
    return r;
}

std::optional<FinalPayload> finalOf(LoopRun *run)
{
    std::unique_ptr<LoopRun> owned(run);
    return test::run(owned->done());
}

// The listing entry of a run, or an empty object.
QJsonObject listed(ApiClient &api, const QString &runId)
{
    const std::optional<QJsonArray> runs = test::run(api.listRuns());
    if (!runs) return {};
    for (const QJsonValue &e : *runs)
        if (e.toObject().value(QLatin1String("run_id")).toString() == runId) return e.toObject();
    return {};
}

QStringList stepTools(const QJsonObject &steps)
{
    QStringList tools;
    for (const QJsonValue &s : steps.value(QLatin1String("steps")).toArray())
        if (s.toObject().value(QLatin1String("kind")).toString() == QLatin1String("action"))
            tools << s.toObject().value(QLatin1String("payload")).toObject().value(QLatin1String("tool")).toString();
    return tools;
}

QJsonObject toolResult(const QString &observation, bool success)
{
    return {{QStringLiteral("observation"), observation}, {QStringLiteral("success"), success}};
}

// The results of the demo's round, under the ids of its calls, as the client posts
// them: the listing worked, the read failed, the write came to `write` (none: no
// result for it).
json::OrderedObject demoResults(const ClientToolRequest &round,
                                const std::optional<QJsonObject> &write = toolResult(QStringLiteral("written"), true))
{
    json::OrderedObject results;
    for (const PendingCall &call : round.calls) {
        const QString id = call.id.value_or(QString());
        if (call.name == u"list_dir") results.insert(id, toolResult(QStringLiteral("README.md\nsrc/"), true));
        if (call.name == u"read_file") results.insert(id, toolResult(QStringLiteral("ERROR: no such file"), false));
        if (call.name == u"write_file" && write) results.insert(id, *write);
    }
    return results;
}

// The id of the held command in an approval (empty when none).
QString heldId(const PendingApproval &approval)
{
    return approval.pending.isEmpty() ? QString() : approval.pending.first().id.value_or(QString());
}

// Takes a demo turn the whole road and gives every id the stand-in handed out on
// it (the run, its round, its calls and their nonces, the approval and its held
// command, the question), with a plain turn's run id; empty when a step failed.
QStringList demoRoadIds(ApiClient &api, const QString &conversationId)
{
    QStringList ids;
    const auto started = finalOf(new LoopRun(turn(QStringLiteral("the demo"), conversationId)));
    if (!started || !started->pendingClientTools) return {};
    const ClientToolRequest &round = *started->pendingClientTools;
    ids << started->runId << round.requestId;
    for (const PendingCall &call : round.calls)
        ids << call.id.value_or(QString()) << call.cap.value_or(QJsonObject()).value(QLatin1String("nonce")).toString();
    const FinalPayload held = test::run(api.toolResult(round.requestId, demoResults(round), QStringLiteral("ask"), {},
                                                       QJsonObject{}, std::nullopt, false));
    if (!held.pendingApproval) return {};
    ids << held.pendingApproval->approvalId << heldId(*held.pendingApproval);
    const FinalPayload asked = test::run(api.approve(held.pendingApproval->approvalId,
                                                     QJsonObject{{heldId(*held.pendingApproval), false}}, {},
                                                     QStringLiteral("ask"), {}, QJsonObject{}, std::nullopt, false));
    if (!asked.pendingQuestion) return {};
    ids << asked.pendingQuestion->requestId << asked.pendingQuestion->questionId;
    const auto plain = finalOf(new LoopRun(turn(QStringLiteral("hello"), conversationId)));
    if (!plain) return {};
    ids << plain->runId;
    if (ids.contains(QString())) return {};
    return ids;
}

// The conversation as the recovery choice sees it: one user row, no answer yet.
QList<RecoverTarget> recoverable(const QJsonArray &listing, const QString &conversationId)
{
    const RecoverableRows chat(conversationId, {{QStringLiteral("user"), false}});
    return pickRunsToRecover(listing, {&chat}, {});
}

}  // namespace

class TestStandinAppliance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { setBearerToken(std::nullopt); }

    // A demo run the client left while it waited is listed as an appliance lists
    // it, picked for recovery, re-attached where it stands, and keeps its steps;
    // with a state file this holds across a restart of the stand-in.
    void leftRunIsListedReattachedAndKeepsItsSteps_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("same process") << false;
        QTest::newRow("stand-in started again on its state file") << true;
    }
    void leftRunIsListedReattachedAndKeepsItsSteps()
    {
        QFETCH(bool, restart);
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("runs.json"));
        auto box = std::make_unique<StandIn>(state);
        QString base = box->base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));

        const auto started = finalOf(new LoopRun(turn(QStringLiteral("show me the demo"), QStringLiteral("c1"))));
        QVERIFY(started && started->pendingClientTools);
        const QString runId = started->runId;
        QVERIFY(!runId.isEmpty());
        QJsonObject entry = listed(api, runId);
        QCOMPARE(entry.value(QLatin1String("conversation_id")).toString(), QStringLiteral("c1"));
        QCOMPARE(entry.value(QLatin1String("state")).toString(), QStringLiteral("awaiting_client_tools"));
        QCOMPARE(entry.value(QLatin1String("request_id")).toString(), started->pendingClientTools->requestId);

        const FinalPayload held =
            test::run(api.toolResult(started->pendingClientTools->requestId, demoResults(*started->pendingClientTools),
                                     QStringLiteral("ask"), {}, QJsonObject{{QStringLiteral("cwd"), QStringLiteral("/tmp")}},
                                     std::nullopt, false));
        QVERIFY(held.pendingApproval);

        if (restart) {
            box.reset();
            box = std::make_unique<StandIn>(state);
            base = box->base();
            QVERIFY(!base.isEmpty());
            QVERIFY(signIn(api, base));
        }

        // Live, not done, waiting for the user: recovery takes it and re-attaches.
        entry = listed(api, runId);
        QCOMPARE(entry.value(QLatin1String("done")), QJsonValue(false));
        QVERIFY(!entry.contains(QLatin1String("state")));
        const std::optional<QJsonArray> listing = test::run(api.listRuns());
        QVERIFY(listing);
        const QList<RecoverTarget> targets = recoverable(*listing, QStringLiteral("c1"));
        QCOMPARE(targets.size(), 1);
        QCOMPARE(targets.first().runId, runId);
        QVERIFY(!targets.first().listedDone);

        const auto again = finalOf(LoopRun::attach(runId));
        QVERIFY(again && again->pendingApproval);
        QCOMPARE(again->pendingApproval->approvalId, held.pendingApproval->approvalId);

        const std::optional<QJsonObject> steps = test::run(api.runSteps(runId));
        QVERIFY(steps);
        QCOMPARE(stepTools(*steps),
                 (QStringList{QStringLiteral("list_dir"), QStringLiteral("read_file"), QStringLiteral("write_file")}));
        QCOMPARE(stepEvents(*steps).size(), 7);  // three actions, three observations, the end

        // The rest of the road: the question, then the answer; the run is done and
        // its steps stay.
        const FinalPayload asked =
            test::run(api.approve(held.pendingApproval->approvalId, QJsonObject{{heldId(*held.pendingApproval), true}},
                                  {}, QStringLiteral("ask"), {}, QJsonObject{}, std::nullopt, false));
        QVERIFY(asked.pendingQuestion);
        const auto reattached = finalOf(LoopRun::attach(runId));
        QVERIFY(reattached && reattached->pendingQuestion);
        const FinalPayload answered = test::run(api.answer(*asked.pendingQuestion, QStringLiteral("ask"),
                                                           {QStringLiteral("Table")}, {}, QJsonObject{}, std::nullopt,
                                                           std::nullopt, false));
        QVERIFY(answered.answer.contains(QStringLiteral("What the demo went through")));
        QCOMPARE(listed(api, runId).value(QLatin1String("done")), QJsonValue(true));
        // Each call with what came of it, the decision on the held command (which the
        // stand-in never runs) and the answered question.
        const QJsonArray done = test::run(api.runSteps(runId)).value_or(QJsonObject()).value(QLatin1String("steps")).toArray();
        QStringList kinds;
        for (const QJsonValue &step : done) kinds << step.toObject().value(QLatin1String("kind")).toString();
        QCOMPARE(kinds, (QStringList{"action", "observe", "action", "observe", "action", "observe", "approval", "question"}));
        QCOMPARE(stepTools(test::run(api.runSteps(runId)).value_or(QJsonObject())),
                 (QStringList{QStringLiteral("list_dir"), QStringLiteral("read_file"), QStringLiteral("write_file")}));
        const auto payload = [&done](int i) { return done.at(i).toObject().value(QLatin1String("payload")).toObject(); };
        QCOMPARE(payload(3), (QJsonObject{{"tool", "read_file"}, {"observation", "ERROR: no such file"}, {"success", false}}));
        QCOMPARE(payload(6).value(QLatin1String("calls")).toArray(),
                 (QJsonArray{QJsonObject{{"name", "run_shell"}, {"approved", true}}}));
        QCOMPARE(payload(7).value(QLatin1String("answered")).toString(), QStringLiteral("Table"));
    }

    // A stopped run stays listed as done, with the steps it took.
    void stoppedRunStaysListedAsDone()
    {
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        const auto started = finalOf(new LoopRun(turn(QStringLiteral("demo"), QStringLiteral("c2"))));
        QVERIFY(started && started->pendingClientTools);
        test::run(api.toolResult(started->pendingClientTools->requestId, demoResults(*started->pendingClientTools),
                                 QStringLiteral("ask"), {}, QJsonObject{}, std::nullopt, false));
        test::run(api.stopRun(started->runId));
        QCOMPARE(listed(api, started->runId).value(QLatin1String("done")), QJsonValue(true));
        const auto replay = finalOf(LoopRun::attach(started->runId));
        QVERIFY(replay);
        QVERIFY(!replay->pendingApproval && replay->answer.isEmpty());
        QCOMPARE(stepTools(test::run(api.runSteps(started->runId)).value_or(QJsonObject())).size(), 3);
    }

    // Only the new text of a turn decides what the stand-in does; the recent
    // conversation the client sends ahead of it is never echoed back.
    void laterTurnReadsOnlyItsNewText_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("demo");
        QTest::newRow("demo earlier, thanks now") << QStringLiteral("run the demo") << QStringLiteral("thanks") << false;
        QTest::newRow("hello earlier, demo now") << QStringLiteral("hello") << QStringLiteral("now the demo please") << true;
        QTest::newRow("first turn") << QString() << QStringLiteral("what is this?") << false;
    }
    void laterTurnReadsOnlyItsNewText()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, typed);
        QFETCH(bool, demo);
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        QList<ChatMessage> history;
        if (!earlier.isEmpty()) {
            ChatMessage user;
            user.role = QStringLiteral("user");
            user.content = earlier;
            ChatMessage answer;
            answer.role = QStringLiteral("assistant");
            answer.content = QStringLiteral("Here is what the demo did.");
            history = {user, answer};
        }
        const QString message = composeWithHistory(history, typed);
        QCOMPARE(message.contains(kRecentOpen), !history.isEmpty());
        const auto payload = finalOf(new LoopRun(turn(message, QStringLiteral("c3"))));
        QVERIFY(payload);
        QCOMPARE(payload->pendingClientTools.has_value(), demo);
        if (demo) return;
        QVERIFY2(payload->answer.contains(QStringLiteral("> ") + typed), qPrintable(payload->answer));
        QVERIFY2(!payload->answer.contains(QStringLiteral("recent conversation")), qPrintable(payload->answer));
        QVERIFY(!payload->answer.contains(QStringLiteral("Assistant:")));
    }

    // Every id the stand-in hands out is new: after a restart on its runs file, and
    // after that file was deleted to start afresh, no run, round, call, nonce,
    // approval or question id of the earlier start comes back (the client's call
    // journal and its stored turns key on them).
    void idsNeverRepeat_data()
    {
        QTest::addColumn<bool>("deleteRuns");
        QTest::newRow("started again on its runs file") << false;
        QTest::newRow("started again after the runs file was deleted") << true;
    }
    void idsNeverRepeat()
    {
        QFETCH(bool, deleteRuns);
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("runs.json"));
        QStringList first;
        {
            StandIn box(state);
            const QString base = box.base();
            QVERIFY(!base.isEmpty());
            ApiClient api;
            QVERIFY(signIn(api, base));
            first = demoRoadIds(api, QStringLiteral("c1"));
        }
        QCOMPARE(first.size(), 13);
        QCOMPARE(QSet<QString>(first.cbegin(), first.cend()).size(), first.size());
        QVERIFY(QFile::exists(state));
        if (deleteRuns) QVERIFY(QFile::remove(state));

        StandIn again(state);
        const QString base = again.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        const QStringList second = demoRoadIds(api, QStringLiteral("c2"));
        QCOMPARE(second.size(), first.size());
        const QSet<QString> repeated = QSet<QString>(first.cbegin(), first.cend()) & QSet<QString>(second.cbegin(), second.cend());
        QVERIFY2(repeated.isEmpty(), qPrintable(QStringList(repeated.cbegin(), repeated.cend()).join(u' ')));
    }

    // The demo's answer says what came of the notes file as the round's results
    // told it: written only when the write succeeded.
    void demoAnswerSaysWhatCameOfTheWrite_data()
    {
        QTest::addColumn<QJsonObject>("write");  // empty: no result for the write
        QTest::addColumn<QString>("said");
        const QString notes = QStringLiteral("`quorvane-demo-notes.md`");
        QTest::newRow("written") << toolResult(QStringLiteral("Created quorvane-demo-notes.md (4 lines)"), true)
                                 << QStringLiteral("wrote ") + notes + QStringLiteral(" on this machine");
        QTest::newRow("declined") << toolResult(QStringLiteral("BLOCKED: you declined write_file"), false)
                                  << QStringLiteral("did not write ") + notes + QStringLiteral(": you declined it");
        QTest::newRow("failed") << toolResult(QStringLiteral("ERROR: permission denied"), false)
                                << QStringLiteral("did not write ") + notes + QStringLiteral(": the write failed");
        QTest::newRow("stopped") << toolResult(QStringLiteral("BLOCKED: you stopped this run"), false)
                                 << QStringLiteral("did not write ") + notes + QStringLiteral(": the write failed");
        QTest::newRow("no result") << QJsonObject()
                                   << QStringLiteral("did not write ") + notes + QStringLiteral(": no result came back for it");
    }
    void demoAnswerSaysWhatCameOfTheWrite()
    {
        QFETCH(QJsonObject, write);
        QFETCH(QString, said);
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        const auto started = finalOf(new LoopRun(turn(QStringLiteral("demo"), QStringLiteral("c6"))));
        QVERIFY(started && started->pendingClientTools);
        const std::optional<QJsonObject> result = write.isEmpty() ? std::nullopt : std::optional<QJsonObject>(write);
        const FinalPayload held =
            test::run(api.toolResult(started->pendingClientTools->requestId, demoResults(*started->pendingClientTools, result),
                                     QStringLiteral("ask"), {}, QJsonObject{}, std::nullopt, false));
        QVERIFY(held.pendingApproval);
        const FinalPayload asked = test::run(api.approve(held.pendingApproval->approvalId,
                                                         QJsonObject{{heldId(*held.pendingApproval), false}}, {},
                                                         QStringLiteral("ask"), {}, QJsonObject{}, std::nullopt, false));
        QVERIFY(asked.pendingQuestion);
        const FinalPayload answered = test::run(api.answer(*asked.pendingQuestion, QStringLiteral("ask"),
                                                           {QStringLiteral("Table")}, {}, QJsonObject{}, std::nullopt,
                                                           std::nullopt, false));
        QVERIFY2(answered.answer.contains(said), qPrintable(answered.answer));
        // The listing worked and the read failed, and the answer says so too.
        QVERIFY2(answered.answer.contains(QStringLiteral("| Tools | Listed the workspace, could not read `README.md` and ")),
                 qPrintable(answered.answer));
        if (!write.value(QLatin1String("success")).toBool())
            QVERIFY2(!answered.answer.contains(QStringLiteral("wrote `quorvane-demo-notes.md`")), qPrintable(answered.answer));
    }

    // What the settings and tasks pages read is answered as a healthy appliance
    // answers it.
    // The demo account has one role and one address: its sign-in, its own account
    // and the users list say the same, so the sidebar, Settings and the users page
    // agree.
    void demoAccountHasOneRoleAndAddress()
    {
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        setBackendBase(base);
        setBearerToken(std::nullopt);
        ApiClient api;
        const LoginResult login = test::run(api.login(QStringLiteral("demo"), QStringLiteral("quorvane-demo"), std::nullopt));
        QVERIFY(login.token && login.token->role);
        setBearerToken(login.token->accessToken);
        const QString role = *login.token->role;
        QCOMPARE(test::run(api.me()).value(QLatin1String("role")).toString(), role);
        const QList<AdminUser> users = test::run(api.listUsers());
        const auto demo = std::find_if(users.cbegin(), users.cend(), [](const AdminUser &u) { return u.username == QLatin1String("demo"); });
        QVERIFY(demo != users.cend());
        QCOMPARE(demo->role, role);
        QVERIFY(login.token->email && !login.token->email->isEmpty());
        QCOMPARE(demo->email, *login.token->email);
    }

    void settingsAndTasksLookHealthy()
    {
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));

        const HealthLine health = healthLine(test::run(api.health()));
        QCOMPARE(int(health.look), int(HealthLine::Look::healthy));
        QVERIFY2(!health.text.contains(QStringLiteral("vstand-in")), qPrintable(health.text));

        QVERIFY(!test::failureOf(api.listAutoAllowances()));

        const QDateTime now = QDateTime::currentDateTime();
        const QString noNext = qv::tr(QStringLiteral("sch_no_next"));
        const QJsonObject listedTasks = test::run(api.listScheduled());
        const QJsonArray tasks = listedTasks.value(QLatin1String("tasks")).toArray();
        QVERIFY(!tasks.isEmpty());
        for (const QJsonValue &t : tasks)
            QVERIFY2(whenNext(t.toObject().value(QLatin1String("next_run")), now) != noNext,
                     qPrintable(t.toObject().value(QLatin1String("id")).toString()));

        // A task made or switched on by the user gets its next run too.
        json::OrderedObject made;
        made.insert(QStringLiteral("name"), QStringLiteral("Nightly check"))
            .insert(QStringLiteral("prompt"), QStringLiteral("Check the build"))
            .insert(QStringLiteral("action_class"), QStringLiteral("read_only"))
            .insert(QStringLiteral("schedule"), buildSchedule(QStringLiteral("weekly"), std::nullopt,
                                                              {QStringLiteral("mon"), QStringLiteral("fri")}, 6,
                                                              QStringLiteral("night")));
        const ScheduledOutcome created = test::run(api.createScheduled(made));
        QVERIFY(created.task);
        QVERIFY(whenNext(created.task->value(QLatin1String("next_run")), now) != noNext);
        json::OrderedObject change;
        change.insert(QStringLiteral("schedule"), buildSchedule(QStringLiteral("monitoring"), std::nullopt, {}, 3,
                                                                QStringLiteral("morning")));
        const ScheduledOutcome monitored =
            test::run(api.updateScheduled(created.task->value(QLatin1String("id")).toString(), change));
        QVERIFY(monitored.task);
        QCOMPARE(whenNext(monitored.task->value(QLatin1String("next_run")), now),
                 qv::tr(QStringLiteral("sch_next_hours")).replace(QStringLiteral("{n}"), QStringLiteral("3")));
    }

    // The demo's round holds a call that Ask mode asks about before it runs: a
    // write of a small file inside the workspace, beside the listing and the read
    // that no mode asks about.
    void demoRoundHoldsACallAskModeConfirms()
    {
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        const auto started = finalOf(new LoopRun(turn(QStringLiteral("demo"), QStringLiteral("c4"))));
        QVERIFY(started && started->pendingClientTools);
        QStringList asked;
        for (const PendingCall &call : started->pendingClientTools->calls) {
            QVERIFY2(call.outsideApproved.isEmpty(), qPrintable(call.name));
            if (!isRiskyTool(call.name)) continue;
            asked << call.name;
            const QString path = call.arguments.value(QLatin1String("path")).toString();
            QVERIFY2(!path.isEmpty() && QDir::isRelativePath(path) && !path.contains(QLatin1String("..")), qPrintable(path));
        }
        QCOMPARE(asked, QStringList{QStringLiteral("write_file")});
    }

    // A document is taken, listed, fetched and removed as an appliance does, and
    // its text reaches the turn; an image travels with the turn, image analysis
    // being offered. The answer names both and quotes only what was typed.
    void attachmentsGoThroughAndAreNamedInTheAnswer()
    {
        StandIn box;
        const QString base = box.base();
        QVERIFY(!base.isEmpty());
        ApiClient api;
        QVERIFY(signIn(api, base));
        const QJsonArray enabled = test::run(api.myFeatures()).value(QLatin1String("enabled_features")).toArray();
        QVERIFY(enabled.contains(QStringLiteral("multimodal.image_analysis")));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.txt"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("the attached notes\n");
        }
        const QJsonObject doc = test::run(api.uploadFile(path, QStringLiteral("c5")));
        QCOMPARE(doc.value(QLatin1String("name")).toString(), QStringLiteral("notes.txt"));
        const QString session = doc.value(QLatin1String("session_id")).toString();
        QVERIFY(!session.isEmpty());
        QVERIFY(doc.value(QLatin1String("text")).toString().contains(QStringLiteral("the attached notes")));

        const auto bodyOf = [](const BytesStatus &b) { return b.file ? b.file->readAll() : QByteArray(); };
        const BytesStatus listing = test::run(fetchBytesStatus(QStringLiteral("/api/uploads")));
        QCOMPARE(listing.status, 200);
        const QJsonArray uploads = QJsonDocument::fromJson(bodyOf(listing)).object().value(QLatin1String("uploads")).toArray();
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(uploads.first().toObject().value(QLatin1String("session_id")).toString(), session);
        const QString where = QStringLiteral("/api/artifacts/%1/notes.txt").arg(session);
        const BytesStatus fetched = test::run(fetchBytesStatus(where));
        QCOMPARE(fetched.status, 200);
        QCOMPARE(bodyOf(fetched), QByteArray("the attached notes\n"));

        AgentLoopRequest withBoth = turn(composeTurnMessage({}, QStringLiteral("what do these say?"), {doc}, false),
                                         QStringLiteral("c5"));
        withBoth.images = QStringList{QStringLiteral("data:image/png;base64,iVBORw0KGgo=")};
        const auto answered = finalOf(new LoopRun(withBoth));
        QVERIFY(answered);
        QVERIFY2(answered->answer.contains(QStringLiteral("> what do these say?\n")), qPrintable(answered->answer));
        QVERIFY2(!answered->answer.contains(QStringLiteral("the attached notes")), qPrintable(answered->answer));
        QVERIFY2(answered->answer.contains(QStringLiteral("`notes.txt`")), qPrintable(answered->answer));
        QVERIFY2(answered->answer.contains(QStringLiteral("images received: 1")), qPrintable(answered->answer));

        test::run(api.deleteArtifact(session, QStringLiteral("notes.txt")));
        QCOMPARE(test::run(fetchBytesStatus(where)).status, 404);
        try {
            test::run(api.deleteArtifact(session, QStringLiteral("notes.txt")));
            QFAIL("a removed upload was removed again");
        } catch (const ApiException &e) {
            QCOMPARE(e.status(), 404);
        }
    }
};

QTEST_GUILESS_MAIN(TestStandinAppliance)
#include "tst_standin_appliance.moc"
