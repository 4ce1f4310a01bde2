// A stand-in appliance for trying the client without a real one: the fake
// appliance of the tests, answering sign-in for one demo account, the health,
// feature, model and always-allow lists, runs that stream a few events and a final
// markdown answer, and a few users, scheduled tasks and calendar events kept while
// it runs.
//
//   standin_appliance [--port N] [--state FILE]
//
// --port: default 8000, on 127.0.0.1. --state: a JSON file the runs are kept in,
// so a run the client left (closed while the run waited for it) is still listed,
// with its steps, when the stand-in and the client start again; without it the
// runs live as long as the process. The ids it hands out (runs, rounds, calls,
// approvals, questions, uploads, nonces) carry a random part of their own per
// start, so they never repeat, not even after the file was deleted.
//
// The demo account comes from QV_DEMO_USER and QV_DEMO_PASSWORD (by default
// "demo" and "quorvane-demo"). Tokens are random, expire after 8 hours and are
// accepted only when this process issued them (they are never written down).
//
// A turn whose new text mentions "demo" takes the whole road: thoughts and tokens
// streamed, one signed round of client tools in the conversation's workspace (a
// listing and a file read), one approval and one question held, then a markdown
// answer with a code block, a table and an artifact link. The round's last call
// writes a small notes file, which Ask mode asks about before it runs. Any other
// turn gets a short answer quoting what was typed and naming what was attached.
// Documents are uploaded, listed and removed as on an appliance (their text is
// read when they are plain text); images travel with the turn (image analysis is
// offered, though the stand-in does not look at them). Only the new text of a turn counts: the
// recent conversation the client sends before it is background. Every run is
// listed by GET /agent/runs as an appliance lists it (waiting for client tools,
// live while it waits for an approval or an answer, done), re-attached by
// GET /agent/runs/{id}/attach (its events again, then where it stands), and its
// steps are answered by GET /agent/runs/{id}/steps as an appliance records them:
// each tool call with what came of it (the result the client posted, failed or
// not), the user's decision on the held command ("approval", a rejected command
// never runs) and the question with its answer ("question"). Nothing it says
// comes from a real agent.
//
// To try a client whose appliance is down: SIGUSR1 takes the stand-in down (the
// streams it serves are cut and new connections refused, as when an appliance
// stops), SIGUSR2 brings it back on the same port, with its runs and sign-ins.

#include "platform/clock.h"
#include "support/cap_signer.h"
#include "support/fake_appliance.h"
#include "support/fake_plans.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QTimeZone>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

using qv::test::FakeAnswer;
using qv::test::FakeAppliance;
using qv::test::FakeRequest;

namespace {

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QString env(const char *name, const char *fallback)
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString::fromLatin1(fallback) : QString::fromUtf8(v);
}

bool sameSecret(const QString &a, const QString &b)
{
    // Compare digests, so the time taken does not tell how much of the text matched.
    return QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256)
           == QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
}

QJsonObject bodyOf(const FakeRequest &r) { return QJsonDocument::fromJson(r.body).object(); }

FakeAnswer detail(int status, const QString &text)
{
    return FakeAnswer::json(status, compact(QJsonObject{{QStringLiteral("detail"), text}}));
}

QByteArray frame(const char *event, const QJsonValue &data)
{
    const QByteArray d = data.isObject() ? compact(data.toObject())
                                         : QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return QByteArray("event: ") + event + "\ndata: " + d + "\n\n";
}

// The text the user typed for this turn. The client sends the recent conversation
// ahead of it, between markers; the new text follows the closing one.
QString newTextOf(const QString &message)
{
    static const QString close = QStringLiteral("[/recent conversation]");
    const qsizetype at = message.lastIndexOf(close);
    if (at < 0) return message.trimmed();
    return message.mid(at + close.size()).trimmed();
}

QString cut(const QString &text, qsizetype n) { return text.size() <= n ? text : text.left(n) + QStringLiteral("…"); }

// What a client tool result says, in short, for the run's steps.
QString resultSummary(const QJsonValue &result)
{
    if (result.isString()) return cut(result.toString(), 400);
    const QJsonObject o = result.toObject();
    for (const char *key : {"observation", "output", "content", "text", "error"}) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString() && !v.toString().isEmpty()) return cut(v.toString(), 400);
    }
    return cut(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)), 400);
}

// The next time a scheduled task runs, from its schedule, as an appliance works it
// out: "once" at its time, "monitoring" every few hours, daily and weekly at the
// hour of their part of the day (weekly on the listed days). None when nothing
// comes.
std::optional<QDateTime> nextRun(const QJsonObject &schedule, const QDateTime &now)
{
    const QString repeat = schedule.value(QLatin1String("repeat")).toString(QStringLiteral("daily"));
    if (repeat == QLatin1String("once")) {
        const QDateTime at = QDateTime::fromString(schedule.value(QLatin1String("at")).toString(), Qt::ISODateWithMs);
        if (!at.isValid() || at <= now) return std::nullopt;
        return at;
    }
    if (repeat == QLatin1String("monitoring")) {
        const double hours = schedule.value(QLatin1String("every_hours")).toDouble(6);
        return now.addSecs(qint64(qMax(1.0, hours) * 3600));
    }
    const QString time = schedule.value(QLatin1String("time")).toString(QStringLiteral("morning"));
    const int hour = time == QLatin1String("afternoon") ? 14 : time == QLatin1String("evening") ? 19
                     : time == QLatin1String("night")   ? 22
                                                        : 9;
    static const QStringList dayNames{QStringLiteral("mon"), QStringLiteral("tue"), QStringLiteral("wed"), QStringLiteral("thu"),
                                      QStringLiteral("fri"), QStringLiteral("sat"), QStringLiteral("sun")};
    QSet<int> days;
    if (repeat == QLatin1String("weekly")) {
        for (const QJsonValue &d : schedule.value(QLatin1String("days")).toArray()) {
            const qsizetype i = dayNames.indexOf(d.toString().toLower());
            if (i >= 0) days.insert(int(i) + 1);
        }
        if (days.isEmpty()) return std::nullopt;
    }
    const QDateTime local = now.toLocalTime();
    for (int ahead = 0; ahead <= 7; ++ahead) {
        const QDate date = local.date().addDays(ahead);
        if (!days.isEmpty() && !days.contains(date.dayOfWeek())) continue;
        const QDateTime at(date, QTime(hour, 0), local.timeZone());
        if (at > local) return at;
    }
    return std::nullopt;
}

QString isoUtc(const QDateTime &t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z'); }

// A random part for the ids of one start of the stand-in: ids made after a restart,
// or after the runs file was deleted, never repeat earlier ones.
QString startTag()
{
    return QString::number(QRandomGenerator::system()->generate64() & 0xffff'ffff'ffffULL, 36);
}

// One run as the stand-in keeps it: its events so far (replayed on attach), the
// tool steps among them, and where it stands.
struct Run {
    enum class Stage { tools, approval, question, done };

    QString id;
    QString conversationId;
    double startedAt = 0;  // seconds since the epoch
    bool demo = false;
    int number = 0;
    // Names the run's ids (run, round, calls, approval, question): the stand-in
    // start's own random part and the number, so no id is handed out twice, not
    // even once the runs file is deleted. Empty in a run kept by an older stand-in,
    // whose ids keep the form they were handed out in (the number alone).
    QString tag;
    Stage stage = Stage::done;
    QList<QByteArray> frames;
    QJsonArray steps;
    QString answer;                                   // the final answer, once done
    QString stopReason = QStringLiteral("final_answer");  // once done
    bool success = true;                              // once done

    QString key() const { return tag.isEmpty() ? QString::number(number) : tag; }
    QString requestId() const { return QStringLiteral("demo-round-") + key(); }
    QString approvalId() const { return QStringLiteral("demo-approval-") + key(); }
    QString questionId() const { return QStringLiteral("demo-question-") + key(); }
    // The id of one of the demo's calls ("demo-write", …), or of its question.
    QString callId(const QString &name) const { return tag.isEmpty() ? name : name + QLatin1Char('-') + tag; }

    // One tool step: the call, then what came of it as an appliance records it
    // ({"tool", "observation", "success"}): the client's posted result, or a text.
    // A call whose result never came is listed without one.
    void addStep(const QString &tool, const QJsonObject &args, const QJsonValue &result)
    {
        const QJsonObject action{{QStringLiteral("tool"), tool}, {QStringLiteral("args"), args}};
        frames.append(frame("action", action));
        steps.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("action")}, {QStringLiteral("payload"), action}});
        if (result.isUndefined() || result.isNull()) return;
        QJsonObject observed{{QStringLiteral("tool"), tool}, {QStringLiteral("observation"), resultSummary(result)}};
        const QJsonValue success = result.toObject().value(QLatin1String("success"));
        if (success.isBool()) observed.insert(QStringLiteral("success"), success);
        frames.append(frame("observe", observed));
        steps.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("observe")}, {QStringLiteral("payload"), observed}});
    }

    // What the user chose for the held calls: an approval step with each call and
    // whether it was approved. A rejected call never runs, so it has no tool step.
    void addDecision(const QJsonArray &calls)
    {
        steps.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("approval")},
                                 {QStringLiteral("payload"), QJsonObject{{QStringLiteral("approval_id"), approvalId()},
                                                                         {QStringLiteral("calls"), calls}}}});
    }

    // The question and the user's answer.
    void addAnswer(const QString &questionId, const QString &question, const QString &answered)
    {
        steps.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("question")},
                                 {QStringLiteral("payload"), QJsonObject{{QStringLiteral("question_id"), questionId},
                                                                         {QStringLiteral("question"), question},
                                                                         {QStringLiteral("answered"), answered}}}});
    }

    static QString stageName(Stage s)
    {
        switch (s) {
        case Stage::tools: return QStringLiteral("tools");
        case Stage::approval: return QStringLiteral("approval");
        case Stage::question: return QStringLiteral("question");
        case Stage::done: break;
        }
        return QStringLiteral("done");
    }

    QJsonObject toJson() const
    {
        QJsonArray f;
        for (const QByteArray &b : frames) f.append(QString::fromUtf8(b));
        return {{QStringLiteral("id"), id},         {QStringLiteral("conversation_id"), conversationId},
                {QStringLiteral("started_at"), startedAt}, {QStringLiteral("demo"), demo},
                {QStringLiteral("number"), number}, {QStringLiteral("tag"), tag},
                {QStringLiteral("stage"), stageName(stage)},
                {QStringLiteral("frames"), f},      {QStringLiteral("steps"), steps},
                {QStringLiteral("answer"), answer}, {QStringLiteral("stop_reason"), stopReason},
                {QStringLiteral("success"), success}};
    }

    static std::optional<Run> fromJson(const QJsonObject &o)
    {
        Run r;
        r.id = o.value(QLatin1String("id")).toString();
        if (r.id.isEmpty()) return std::nullopt;
        r.conversationId = o.value(QLatin1String("conversation_id")).toString();
        r.startedAt = o.value(QLatin1String("started_at")).toDouble();
        r.demo = o.value(QLatin1String("demo")).toBool();
        r.number = o.value(QLatin1String("number")).toInt();
        r.tag = o.value(QLatin1String("tag")).toString();
        const QString stage = o.value(QLatin1String("stage")).toString();
        for (Stage s : {Stage::tools, Stage::approval, Stage::question, Stage::done})
            if (stageName(s) == stage) r.stage = s;
        for (const QJsonValue &f : o.value(QLatin1String("frames")).toArray()) r.frames.append(f.toString().toUtf8());
        r.steps = o.value(QLatin1String("steps")).toArray();
        r.answer = o.value(QLatin1String("answer")).toString();
        r.stopReason = o.value(QLatin1String("stop_reason")).toString(QStringLiteral("final_answer"));
        r.success = o.value(QLatin1String("success")).toBool(true);
        return r;
    }
};

class StandIn {
public:
    // The one address and role of the demo account, on every page.
    static inline const QString kDemoEmail = QStringLiteral("demo@quorvane.lan");
    static inline const QString kDemoRole = QStringLiteral("admin");

    explicit StandIn(QString stateFile)
        : m_user(env("QV_DEMO_USER", "demo")), m_password(env("QV_DEMO_PASSWORD", "quorvane-demo")),
          m_stateFile(std::move(stateFile)), m_startTag(startTag())
    {
        m_signer.setNonceSeed(m_startTag);
        load();
    }

    // The demo account as the users list shows it: the name, address and role its
    // sign-in answers with, whatever the sample list held for it.
    void listAccount(QList<QJsonObject> &users) const
    {
        for (QJsonObject &u : users) {
            if (u.value(QLatin1String("username")).toString() != QLatin1String("demo")) continue;
            u.insert(QStringLiteral("username"), m_user);
            u.insert(QStringLiteral("email"), kDemoEmail);
            u.insert(QStringLiteral("role"), kDemoRole);
        }
    }

    QString mint()
    {
        const qint64 exp = QDateTime::currentSecsSinceEpoch() + 8 * 3600;
        const QByteArray payload = compact(QJsonObject{{QStringLiteral("sub"), m_user}, {QStringLiteral("exp"), exp}})
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QByteArray random(24, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
        const QString token = QStringLiteral("eyJhbGciOiJub25lIn0.") + QString::fromLatin1(payload) + QLatin1Char('.')
                              + QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        m_tokens.insert(token);
        return token;
    }

    bool authorised(const FakeRequest &r) const
    {
        const QByteArray a = r.authorization();
        return a.startsWith("Bearer ") && m_tokens.contains(QString::fromLatin1(a.mid(7)));
    }

    QJsonObject tokenAnswer(const QString &token) const
    {
        return {{QStringLiteral("access_token"), token},        {QStringLiteral("token_type"), QStringLiteral("bearer")},
                {QStringLiteral("user_id"), QStringLiteral("demo-1")}, {QStringLiteral("username"), m_user},
                {QStringLiteral("role"), kDemoRole},                   {QStringLiteral("email"), kDemoEmail},
                {QStringLiteral("expires_in"), 8 * 3600}};
    }

    void install(FakeAppliance &box)
    {
        const FakeAnswer refused = FakeAnswer::json(401, R"({"detail":"Not authenticated"})");
        box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"healthy","version":"0.1.0-stand-in"})")});
        box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        box.on("POST", "/api/auth/login", [this](const FakeRequest &r) {
            const QJsonObject body = bodyOf(r);
            if (!sameSecret(body.value(QStringLiteral("username")).toString(), m_user)
                || !sameSecret(body.value(QStringLiteral("password")).toString(), m_password))
                return FakeAnswer::json(401, R"({"detail":"Invalid username or password"})");
            return FakeAnswer::json(200, compact(tokenAnswer(mint())));
        });
        box.on("POST", "/api/auth/mfa/verify", {FakeAnswer::json(401, R"({"detail":"no second step here"})")});
        box.on("POST", "/api/auth/refresh", [this](const FakeRequest &r) {
            const QString old = bodyOf(r).value(QStringLiteral("token")).toString();
            if (!m_tokens.contains(old)) return FakeAnswer::json(401, R"({"detail":"refresh refused"})");
            return FakeAnswer::json(200, compact(tokenAnswer(mint())));
        });
        auto guarded = [this, refused](FakeAnswer answer) {
            return [this, refused, answer](const FakeRequest &r) { return authorised(r) ? answer : refused; };
        };
        // A handler that runs only for a signed-in request.
        auto signedIn = [this, refused](std::function<FakeAnswer(const FakeRequest &)> handler) {
            return [this, refused, handler](const FakeRequest &r) { return authorised(r) ? handler(r) : refused; };
        };
        box.on("GET", "/api/auth/me", signedIn([this](const FakeRequest &) {
                   return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("user_id"), QStringLiteral("demo-1")},
                                                                    {QStringLiteral("username"), m_user},
                                                                    {QStringLiteral("role"), kDemoRole}}));
               }));
        box.on("GET", "/api/governance/my-features",
               guarded(FakeAnswer::json(200, R"({"enabled_features":["multimodal.voice_input","multimodal.image_analysis"],"endpoint_sensor":false,"server_transcript":0,"sovereignty_mode":"standard","web_enabled":false,"audit":false})")));
        // Dictation: every recording is heard as the same sentence.
        box.on("POST", "/v1/audio/transcriptions",
               guarded(FakeAnswer::json(200, R"({"text":"This is what the stand-in appliance heard."})")));
        box.on("GET", "/models",
               guarded(FakeAnswer::json(200, R"({"models":[{"name":"stand-in-local","source":"local","status":"ready","fmt":"gguf","available":true,"fits":true},{"name":"stand-in-router","source":"router","available":true}]})")));
        box.on("GET", "/api/mentor/status", guarded(FakeAnswer::json(200, R"({"ready":false})")));
        box.on("GET", "/api/resources/mine", guarded(FakeAnswer::json(200, R"({"resources":[]})")));
        box.on("POST", "/agent/turns/ack", guarded(FakeAnswer::json(200, R"({"ok":true})")));
        box.on("GET", "/agent/box_pubkey", guarded(FakeAnswer::json(200, compact(m_signer.boxKeyAnswer()))));

        // The always-allow rules: the calls the user allowed for good in an approval.
        box.on("GET", "/api/user/settings/auto-allowances", signedIn([this](const FakeRequest &) {
                   return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("items"), m_allowances}}));
               }));
        box.onPrefix("DELETE", "/api/user/settings/auto-allowances/", signedIn([this](const FakeRequest &r) {
                         const QString id = QUrl::fromPercentEncoding(r.path.mid(r.path.lastIndexOf('/') + 1));
                         for (qsizetype i = 0; i < m_allowances.size(); ++i) {
                             if (m_allowances.at(i).toObject().value(QLatin1String("id")).toString() != id) continue;
                             m_allowances.removeAt(i);
                             return FakeAnswer::empty(204);
                         }
                         return detail(404, QStringLiteral("No such rule"));
                     }));

        // Runs: started by a turn, listed, re-attached, their steps, stopped.
        box.on("POST", "/agent/loop/stream", signedIn([this](const FakeRequest &r) { return startRun(bodyOf(r)); }));
        box.on("GET", "/agent/runs", signedIn([this](const FakeRequest &) { return listing(); }));
        box.onPrefix("GET", "/agent/runs/", signedIn([this](const FakeRequest &r) { return runRoute(r); }));
        box.onPrefix("POST", "/agent/runs/", signedIn([this](const FakeRequest &r) { return runRoute(r); }));

        // The demo's round: the results come back, the run asks to run a command.
        box.on("POST", "/agent/tool_result", signedIn([this](const FakeRequest &r) {
                   const QJsonObject body = bodyOf(r);
                   Run *run = demoAt(Run::Stage::tools, body.value(QLatin1String("request_id")).toString(), &Run::requestId);
                   if (!run) return detail(404, QStringLiteral("No such round"));
                   const QJsonObject results = body.value(QLatin1String("results")).toObject();
                    for (const DemoCall &call : demoCalls(*run))
                        run->addStep(call.tool, call.args, results.value(call.id));
                   run->stage = Run::Stage::approval;
                   save();
                   return FakeAnswer::json(200, compact(payloadOf(*run)));
               }));
        // The approval answered: the run asks a question.
        box.on("POST", "/agent/approve", signedIn([this](const FakeRequest &r) {
                   const QJsonObject body = bodyOf(r);
                   Run *run = demoAt(Run::Stage::approval, body.value(QLatin1String("approval_id")).toString(), &Run::approvalId);
                   if (!run) return detail(404, QStringLiteral("No such approval"));
                   const bool approved = body.value(QLatin1String("approvals")).toObject().value(run->callId(QStringLiteral("demo-shell"))).toBool();
                   // The stand-in never runs the command, approved or not: the
                   // decision is the step.
                   run->addDecision(QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("run_shell")},
                                                           {QStringLiteral("approved"), approved}}});
                   if (approved && !body.value(QLatin1String("always")).toArray().isEmpty()) allowForGood(body);
                   run->stage = Run::Stage::question;
                   save();
                   return FakeAnswer::json(200, compact(payloadOf(*run)));
               }));
        // The question answered: the final answer.
        box.on("POST", "/agent/answer", signedIn([this](const FakeRequest &r) {
                   const QJsonObject body = bodyOf(r);
                   Run *run = demoAt(Run::Stage::question, body.value(QLatin1String("request_id")).toString(), &Run::questionId);
                   if (!run) return detail(404, QStringLiteral("No such question"));
                   const QString other = body.value(QLatin1String("other")).toString().trimmed();
                   QStringList picked;
                   for (const QJsonValue &v : body.value(QLatin1String("choice")).toArray()) picked << v.toString();
                   run->addAnswer(run->callId(QStringLiteral("demo-q1")), demoQuestion(),
                                  other.isEmpty() ? picked.join(QStringLiteral(", ")) : other);
                   run->stage = Run::Stage::done;
                   run->answer = demoAnswer(*run);
                   save();
                   return FakeAnswer::json(200, compact(payloadOf(*run)));
               }));
        installUploads(box);
        box.on("GET", "/api/artifacts/demo/stand-in-notes.md",
               guarded(FakeAnswer::text(200, "# Stand-in notes\n\nWritten by the stand-in appliance, not a real agent.\n",
                                        "text/markdown")));
    }

    // Gives every scheduled task its next run.
    static void schedule(QJsonObject &task)
    {
        if (const auto at = nextRun(task.value(QLatin1String("schedule")).toObject(), QDateTime::currentDateTime()))
            task.insert(QStringLiteral("next_run"), isoUtc(*at));
        else
            task.remove(QStringLiteral("next_run"));
    }

private:
    // --- runs ----------------------------------------------------------------------

    QJsonObject payloadOf(const Run &run) const
    {
        QJsonObject o{{QStringLiteral("answer"), QString()},
                      {QStringLiteral("success"), false},
                      {QStringLiteral("run_id"), run.id},
                      {QStringLiteral("model_used"), QStringLiteral("stand-in-local")}};
        switch (run.stage) {
        case Run::Stage::tools: {
            // Signed afresh each time it is handed out (a re-attach, a stand-in started again).
            const QString request = run.requestId();
            QJsonArray calls;
            for (const DemoCall &call : demoCalls(run)) calls.append(m_signer.signedCall(request, call.id, call.tool, call.args));
            o.insert(QStringLiteral("pending_client_tools"), QJsonObject{{QStringLiteral("request_id"), request},
                                                                         {QStringLiteral("calls"), calls},
                                                                         {QStringLiteral("cap_signing"), true}});
            break;
        }
        case Run::Stage::approval:
            o.insert(QStringLiteral("pending_approval"),
                     QJsonObject{{QStringLiteral("approval_id"), run.approvalId()},
                                 {QStringLiteral("pending"),
                                  QJsonArray{QJsonObject{{QStringLiteral("id"), run.callId(QStringLiteral("demo-shell"))},
                                                         {QStringLiteral("name"), QStringLiteral("run_shell")},
                                                         {QStringLiteral("arguments"),
                                                          QJsonObject{{QStringLiteral("command"), QStringLiteral("make test")}}}}}}});
            break;
        case Run::Stage::question:
            o.insert(QStringLiteral("pending_question"),
                     QJsonObject{{QStringLiteral("request_id"), run.questionId()},
                                 {QStringLiteral("question_id"), run.callId(QStringLiteral("demo-q1"))},
                                 {QStringLiteral("question"), demoQuestion()},
                                 {QStringLiteral("options"),
                                  QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Table")},
                                                         {QStringLiteral("description"), QStringLiteral("One row per file")}},
                                             QJsonObject{{QStringLiteral("label"), QStringLiteral("Prose")},
                                                         {QStringLiteral("description"), QStringLiteral("A short paragraph")}}}}});
            break;
        case Run::Stage::done:
            o.insert(QStringLiteral("answer"), run.answer);
            o.insert(QStringLiteral("success"), run.success);
            o.insert(QStringLiteral("stop_reason"), run.stopReason);
            o.insert(QStringLiteral("iterations"), qMax<qsizetype>(1, run.steps.size() / 2));
            break;
        }
        return o;
    }

    static QString demoQuestion() { return QStringLiteral("Which format should the summary use?"); }

    // What came of the round's call of `tool`, as its steps record it: the observed
    // result, or none when no result came.
    static std::optional<QJsonObject> observedOf(const Run &run, const QString &tool)
    {
        for (const QJsonValue &step : run.steps) {
            const QJsonObject o = step.toObject();
            const QJsonObject payload = o.value(QLatin1String("payload")).toObject();
            if (o.value(QLatin1String("kind")).toString() == QLatin1String("observe")
                && payload.value(QLatin1String("tool")).toString() == tool)
                return payload;
        }
        return std::nullopt;
    }

    // The tools row of the demo's answer: what each call of the round came to, as
    // the client's results said (a declined or failed write wrote nothing).
    static QString toolsDone(const Run &run)
    {
        const auto ok = [&run](const char *tool) {
            const auto seen = observedOf(run, QString::fromLatin1(tool));
            return seen && seen->value(QLatin1String("success")).toBool();
        };
        const QString notes = QStringLiteral("`quorvane-demo-notes.md`");
        QString write;
        if (ok("write_file")) {
            write = QStringLiteral("wrote ") + notes + QStringLiteral(" on this machine");
        } else {
            const auto seen = observedOf(run, QStringLiteral("write_file"));
            const QString said = seen ? seen->value(QLatin1String("observation")).toString() : QString();
            write = QStringLiteral("did not write ") + notes
                    + (said.startsWith(QLatin1String("BLOCKED: you declined")) ? QStringLiteral(": you declined it")
                       : seen ? QStringLiteral(": the write failed")
                              : QStringLiteral(": no result came back for it"));
        }
        return (ok("list_dir") ? QStringLiteral("Listed the workspace") : QStringLiteral("Could not list the workspace"))
               + QStringLiteral(", ")
               + (ok("read_file") ? QStringLiteral("read a file") : QStringLiteral("could not read `README.md`"))
               + QStringLiteral(" and ") + write;
    }

    static QString demoAnswer(const Run &run)
    {
        return QStringLiteral(
            "## What the demo went through\n\n"
            "Everything here comes from the **stand-in appliance**, not a real agent.\n\n"
            "| Step | What happened |\n|---|---|\n"
            "| Tools | %1 |\n"
            "| Approval | Asked before running `make test` |\n"
            "| Question | Asked which format to use |\n\n"
            "```cpp\nint main() { return 0; }\n```\n\n"
            "The notes are in [stand-in-notes.md](/api/artifacts/demo/stand-in-notes.md).\n")
            .arg(toolsDone(run));
    }

    static QString plainAnswer(QString typed)
    {
        return QStringLiteral("## Stand-in answer\n\nThis answer comes from the **stand-in appliance**, not a real agent.\n\n"
                              "You wrote:\n\n> %1\n\n- the run streamed a few events\n- then this final answer\n\n"
                              "```python\nprint(\"hello from the stand-in\")\n```\n")
            .arg(cut(typed, 200).replace(QLatin1Char('\n'), QStringLiteral("\n> ")));
    }

    FakeAnswer startRun(const QJsonObject &body)
    {
        const QString typed = withoutDocuments(newTextOf(body.value(QLatin1String("message")).toString()));
        Run run;
        run.number = ++m_counter;
        run.tag = QStringLiteral("%1-%2").arg(m_startTag).arg(run.number);
        run.demo = typed.contains(QStringLiteral("demo"), Qt::CaseInsensitive);
        run.id = (run.demo ? QStringLiteral("demo-run-") : QStringLiteral("run-")) + run.key();
        run.conversationId = body.value(QLatin1String("context")).toObject().value(QLatin1String("conversation_id")).toString();
        run.startedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        QList<int> delays;
        if (run.demo) {
            run.stage = Run::Stage::tools;
            run.frames = {frame("phase", QJsonObject{{QStringLiteral("phase"), QStringLiteral("reasoning")}}),
                          frame("think", QStringLiteral("The user asked for the demo: look at the workspace first.")),
                          frame("think", QStringLiteral("A listing, one file read and a short notes file will do; then ask before running anything.")),
                          frame("token", QStringLiteral("Looking at ")), frame("token", QStringLiteral("your workspace…"))};
            delays = {200, 400, 500, 300, 300, 400};
        } else {
            run.stage = Run::Stage::done;
            run.frames = {frame("phase", QJsonObject{{QStringLiteral("phase"), QStringLiteral("reasoning")}}),
                          frame("think", QStringLiteral("Reading the request and planning a short answer."))};
            run.addStep(QStringLiteral("recall"), QJsonObject{}, QStringLiteral("Nothing to recall: this is the stand-in appliance."));
            run.answer = plainAnswer(typed) + attachmentsNote(body);
            delays = {150, 250, 200, 250, 250};
        }
        m_runs.append(run);
        save();
        return streamOf(run, delays);
    }

    // The run's events from the start and then where it stands, as its stream.
    FakeAnswer streamOf(const Run &run, const QList<int> &delays = {}) const
    {
        FakeAnswer a = FakeAnswer::events(QByteArray());
        a.headers = {{"Content-Type", "text/event-stream"}};
        a.pieces.append({frame("meta", QJsonObject{{QStringLiteral("run_id"), run.id}}), 0});
        for (qsizetype i = 0; i < run.frames.size(); ++i) a.pieces.append({run.frames.at(i), int(delays.value(i, 0))});
        a.pieces.append({frame("final", payloadOf(run)), int(delays.value(run.frames.size(), 0))});
        a.streamed = true;
        return a;
    }

    FakeAnswer listing() const
    {
        QJsonArray runs;
        for (const Run &run : m_runs) {
            QJsonObject e{{QStringLiteral("run_id"), run.id},
                          {QStringLiteral("conversation_id"), run.conversationId},
                          {QStringLiteral("started_at"), run.startedAt},
                          {QStringLiteral("done"), run.stage == Run::Stage::done}};
            if (run.stage == Run::Stage::tools) {
                e.insert(QStringLiteral("state"), QStringLiteral("awaiting_client_tools"));
                e.insert(QStringLiteral("request_id"), run.requestId());
            }
            runs.append(e);
        }
        return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("runs"), runs}}));
    }

    // /agent/runs/{id}/attach, /steps and /stop.
    FakeAnswer runRoute(const FakeRequest &r)
    {
        const QList<QByteArray> parts = r.path.mid(int(qstrlen("/agent/runs/"))).split('/');
        if (parts.size() != 2) return detail(404, QStringLiteral("Not Found"));
        Run *run = byId(QUrl::fromPercentEncoding(parts.at(0)));
        if (!run) return detail(404, QStringLiteral("No such run"));
        const QByteArray what = parts.at(1);
        if (r.method == "GET" && what == "attach") return streamOf(*run);
        if (r.method == "GET" && what == "steps")
            return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("run_id"), run->id},
                                                             {QStringLiteral("stop_reason"),
                                                              run->stage == Run::Stage::done ? run->stopReason : QString()},
                                                             {QStringLiteral("steps"), run->steps}}));
        if (r.method == "POST" && what == "stop") {
            if (run->stage != Run::Stage::done) {
                run->stage = Run::Stage::done;
                run->answer.clear();
                run->success = false;
                run->stopReason = QStringLiteral("stopped");
                save();
            }
            return FakeAnswer::json(200, R"({"ok":true})");
        }
        return detail(404, QStringLiteral("Not Found"));
    }

    Run *byId(const QString &id)
    {
        for (Run &run : m_runs)
            if (run.id == id) return &run;
        return nullptr;
    }

    Run *demoAt(Run::Stage stage, const QString &id, QString (Run::*name)() const)
    {
        for (Run &run : m_runs)
            if (run.demo && run.stage == stage && (run.*name)() == id) return &run;
        return nullptr;
    }

    void allowForGood(const QJsonObject &approval)
    {
        const QString workspace = approval.value(QLatin1String("context")).toObject().value(QLatin1String("cwd")).toString();
        m_allowances.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("allow-%1-%2").arg(m_startTag).arg(++m_counter)},
                                        {QStringLiteral("label"), QStringLiteral("Run make test")},
                                        {QStringLiteral("kind"), QStringLiteral("command")},
                                        {QStringLiteral("workspace"), workspace}});
        save();
    }

    // --- the demo's client calls -----------------------------------------------------

    struct DemoCall {
        QString id;
        QString tool;
        QJsonObject args;
    };

    // The one round of client tools the demo asks for: a listing and a read, which
    // no mode asks about, and a small write inside the workspace, which Ask mode
    // asks about (Run or Deny).
    static QList<DemoCall> demoCalls(const Run &run)
    {
        static const QString notes = QStringLiteral(
            "# Quorvane demo notes\n\nWritten by the stand-in appliance's demo turn, not by a real agent.\n"
            "Delete this file whenever you like.\n");
        return {{run.callId(QStringLiteral("demo-list")), QStringLiteral("list_dir"),
                 QJsonObject{{QStringLiteral("path"), QStringLiteral(".")}}},
                {run.callId(QStringLiteral("demo-read")), QStringLiteral("read_file"),
                 QJsonObject{{QStringLiteral("path"), QStringLiteral("README.md")}}},
                {run.callId(QStringLiteral("demo-write")), QStringLiteral("write_file"),
                 QJsonObject{{QStringLiteral("path"), QStringLiteral("quorvane-demo-notes.md")},
                             {QStringLiteral("content"), notes}}}};
    }

    // --- uploads and images ------------------------------------------------------------

    struct Upload {
        QString sessionId;
        QString name;
        QString conversationId;
        QByteArray bytes;
        QString text;  // what the turn message carries of it

        QJsonObject toJson(bool withText) const
        {
            QJsonObject o{{QStringLiteral("name"), name},
                          {QStringLiteral("session_id"), sessionId},
                          {QStringLiteral("conversation_id"), conversationId},
                          {QStringLiteral("size"), qint64(bytes.size())}};
            if (withText) o.insert(QStringLiteral("text"), text);
            return o;
        }
    };

    static constexpr qint64 kMaxUploadBytes = qint64(15) * 1024 * 1024;

    // The file name of a multipart request's "file" part (empty when none).
    static QString uploadedName(const FakeRequest &r)
    {
        qsizetype at = r.body.indexOf("name=\"file\"");
        if (at < 0) return {};
        const qsizetype lineEnd = r.body.indexOf("\r\n", at);
        const QByteArray head = r.body.mid(at, lineEnd < 0 ? -1 : lineEnd - at);
        at = head.indexOf("filename=\"");
        if (at < 0) return {};
        QByteArray name;
        for (qsizetype i = at + 10; i < head.size() && head.at(i) != '"'; ++i) {
            if (head.at(i) == '\\' && i + 1 < head.size()) ++i;
            name.append(head.at(i));
        }
        // Only the last part of a path, as an appliance keeps it.
        const QString text = QString::fromUtf8(name);
        return text.mid(qMax(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\'))) + 1);
    }

    // The text of a plain-text document, or none for anything else.
    static std::optional<QString> plainText(const QByteArray &bytes)
    {
        if (bytes.contains('\0')) return std::nullopt;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) return std::nullopt;
        return text;
    }

    FakeAnswer upload(const FakeRequest &r)
    {
        const std::optional<QByteArray> bytes = qv::test::multipartPart(r, "file");
        const QString name = uploadedName(r);
        if (!bytes || name.isEmpty()) return detail(400, QStringLiteral("The upload holds no file"));
        if (bytes->size() > kMaxUploadBytes) return detail(413, QStringLiteral("File too large (15 MB max)"));
        Upload u;
        u.sessionId = QStringLiteral("upload-%1-%2").arg(m_startTag).arg(++m_uploadCounter);
        u.name = name;
        u.conversationId = QString::fromUtf8(qv::test::multipartPart(r, "conversation_id").value_or(QByteArray()));
        u.bytes = *bytes;
        if (const std::optional<QString> text = plainText(u.bytes))
            u.text = QStringLiteral("[Attached document: %1]\n%2").arg(name, cut(*text, 20'000));
        else
            u.text = QStringLiteral("[Attached document: %1 (the stand-in appliance reads only plain text)]").arg(name);
        m_uploads.append(u);
        return FakeAnswer::json(200, compact(u.toJson(true)));
    }

    // /api/artifacts/{session id}/{name}: an upload, or nothing.
    Upload *uploadAt(const FakeRequest &r, qsizetype *index = nullptr)
    {
        const QList<QByteArray> parts = r.path.mid(int(qstrlen("/api/artifacts/"))).split('/');
        if (parts.size() != 2) return nullptr;
        const QString session = QUrl::fromPercentEncoding(parts.at(0));
        const QString name = QUrl::fromPercentEncoding(parts.at(1));
        for (qsizetype i = 0; i < m_uploads.size(); ++i) {
            if (m_uploads.at(i).sessionId != session || m_uploads.at(i).name != name) continue;
            if (index) *index = i;
            return &m_uploads[i];
        }
        return nullptr;
    }

    // Uploads are kept as long as the process runs: taken, listed, fetched, removed.
    void installUploads(FakeAppliance &box)
    {
        const auto onlySignedIn = [this](std::function<FakeAnswer(const FakeRequest &)> handler) {
            return [this, handler](const FakeRequest &r) {
                return authorised(r) ? handler(r) : FakeAnswer::json(401, R"({"detail":"Not authenticated"})");
            };
        };
        box.on("POST", "/api/uploads", onlySignedIn([this](const FakeRequest &r) { return upload(r); }));
        box.on("GET", "/api/uploads", onlySignedIn([this](const FakeRequest &) {
                   QJsonArray listed;
                   for (const Upload &u : m_uploads) listed.append(u.toJson(false));
                   return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("uploads"), listed}}));
               }));
        box.onPrefix("GET", "/api/artifacts/", onlySignedIn([this](const FakeRequest &r) {
                         const Upload *u = uploadAt(r);
                         if (!u) return detail(404, QStringLiteral("No such file"));
                         return FakeAnswer::text(200, u->bytes, "application/octet-stream");
                     }));
        box.onPrefix("DELETE", "/api/artifacts/", onlySignedIn([this](const FakeRequest &r) {
                         qsizetype at = -1;
                         if (!uploadAt(r, &at)) return detail(404, QStringLiteral("No such file"));
                         m_uploads.removeAt(at);
                         return FakeAnswer::empty(204);
                     }));
    }

    // An upload's text as the turn message carries it starts with this line.
    static QString headLine(const Upload &u) { return u.text.section(QLatin1Char('\n'), 0, 0); }

    // The typed text without the uploaded documents' text the client put after it.
    QString withoutDocuments(const QString &typed) const
    {
        qsizetype end = typed.size();
        for (const Upload &u : m_uploads) {
            const qsizetype at = typed.indexOf(headLine(u));
            if (at >= 0) end = qMin(end, at);
        }
        return typed.left(end).trimmed();
    }

    // A line on what came with the turn: the documents read, the images carried.
    QString attachmentsNote(const QJsonObject &body) const
    {
        const QString message = body.value(QLatin1String("message")).toString();
        QStringList documents;
        for (const Upload &u : m_uploads)
            if (message.contains(headLine(u)))
                documents << QStringLiteral("`%1` (%2 bytes)").arg(u.name).arg(u.bytes.size());
        const qsizetype images = body.value(QLatin1String("images")).toArray().size();
        QStringList lines;
        if (!documents.isEmpty()) lines << QStringLiteral("- documents read: ") + documents.join(QStringLiteral(", "));
        if (images > 0)
            lines << QStringLiteral("- images received: %1 (the stand-in appliance does not look at them)").arg(images);
        return lines.isEmpty() ? QString() : QStringLiteral("\nWhat came with it:\n\n") + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }

    // --- the state file ------------------------------------------------------------

    void load()
    {
        if (m_stateFile.isEmpty()) return;
        QFile f(m_stateFile);
        if (!f.open(QIODevice::ReadOnly)) return;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        for (const QJsonValue &v : o.value(QLatin1String("runs")).toArray())
            if (const auto run = Run::fromJson(v.toObject())) m_runs.append(*run);
        m_allowances = o.value(QLatin1String("auto_allowances")).toArray();
        m_counter = o.value(QLatin1String("counter")).toInt();
    }

    void save() const
    {
        if (m_stateFile.isEmpty()) return;
        QJsonArray runs;
        for (const Run &run : m_runs) runs.append(run.toJson());
        const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("runs"), runs},
                                                           {QStringLiteral("auto_allowances"), m_allowances},
                                                           {QStringLiteral("counter"), m_counter}})
                                     .toJson(QJsonDocument::Compact);
        QDir().mkpath(QFileInfo(m_stateFile).absolutePath());
        QSaveFile f(m_stateFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
            std::fprintf(stderr, "standin_appliance: cannot write %s\n", qPrintable(m_stateFile));
    }

    QString m_user;
    QString m_password;
    QString m_stateFile;
    QString m_startTag;  // this start's own random part of the ids it hands out
    QSet<QString> m_tokens;
    int m_counter = 0;
    qv::test::CapSigner m_signer{qv::clock(), QStringLiteral("stand-in-box")};
    QList<Run> m_runs;
    QJsonArray m_allowances;
    QList<Upload> m_uploads;
    int m_uploadCounter = 0;
};

// SIGUSR1 and SIGUSR2 reach the event loop through a socket pair.
int g_signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = number == SIGUSR1 ? 'd' : 'u';
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// Down: the open streams are cut and nothing listens; up: listening again on the port.
void followDownAndUp(FakeAppliance &box)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [&box] {
        char byte = 0;
        if (::read(g_signalPipe[0], &byte, 1) != 1) return;
        if (byte == 'd') {
            box.refuse();
            for (qv::test::FakeStream *stream : box.openStreams()) stream->cut();
            std::printf("stand-in appliance down (SIGUSR2 brings it back)\n");
        } else if (box.start()) {
            std::printf("stand-in appliance back on %s\n", qPrintable(box.baseUrl()));
        } else {
            std::printf("stand-in appliance cannot listen on %s again\n", qPrintable(box.baseUrl()));
        }
        std::fflush(stdout);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
}

QString option(const QStringList &args, const QString &name)
{
    const qsizetype at = args.indexOf(name);
    return at > 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString portText = option(args, QStringLiteral("--port"));
    const quint16 port = portText.isEmpty() ? quint16(8000) : quint16(portText.toUInt());
    FakeAppliance box;
    StandIn standIn(option(args, QStringLiteral("--state")));
    standIn.install(box);
    // A few accounts, scheduled tasks and events for the demo account's pages.
    qv::test::FakePlans plans(box);
    plans.authorise = [&standIn](const FakeRequest &r) { return standIn.authorised(r); };
    plans.onTaskSaved = &StandIn::schedule;
    plans.fillSample(QDateTime::currentDateTime());
    standIn.listAccount(plans.users);
    for (QJsonObject &task : plans.tasks) StandIn::schedule(task);
    if (!box.start(port)) {
        std::fprintf(stderr, "standin_appliance: cannot listen on 127.0.0.1:%u\n", unsigned(port));
        return 1;
    }
    followDownAndUp(box);
    std::printf("stand-in appliance listening on %s (process %lld: SIGUSR1 takes it down, SIGUSR2 brings it back)\n",
                qPrintable(box.baseUrl()), qint64(QCoreApplication::applicationPid()));
    std::fflush(stdout);
    return app.exec();
}
