// A stand-in appliance for trying the client without a real one: the fake
// appliance of the tests, answering sign-in for one demo account, the feature and
// model lists, a run that streams a few events and a final markdown answer, and a
// few users, scheduled tasks and calendar events kept while it runs.
//
//   standin_appliance [--port N]      (default 8000, on 127.0.0.1)
//
// The demo account comes from QV_DEMO_USER and QV_DEMO_PASSWORD (by default
// "demo" and "quorvane-demo"). Tokens are random, expire after 8 hours and are
// accepted only when this process issued them.
//
// A turn that mentions "demo" takes the whole road: thoughts and tokens streamed,
// one signed round of client tools in the conversation's workspace (a listing and a
// file read), one approval and one question held, then a markdown answer with a code
// block, a table and an artifact link. Nothing it says comes from a real agent.

#include "platform/clock.h"
#include "support/cap_signer.h"
#include "support/fake_appliance.h"
#include "support/fake_plans.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTextStream>

#include <cstdio>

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

class StandIn {
public:
    StandIn() : m_user(env("QV_DEMO_USER", "demo")), m_password(env("QV_DEMO_PASSWORD", "quorvane-demo")) {}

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
                {QStringLiteral("role"), QStringLiteral("admin")},    {QStringLiteral("email"), QStringLiteral("demo@example.invalid")},
                {QStringLiteral("expires_in"), 8 * 3600}};
    }

    void install(FakeAppliance &box)
    {
        const FakeAnswer refused = FakeAnswer::json(401, R"({"detail":"Not authenticated"})");
        box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"ok","version":"stand-in"})")});
        box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        box.on("POST", "/api/auth/login", [this](const FakeRequest &r) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (!sameSecret(body.value(QStringLiteral("username")).toString(), m_user)
                || !sameSecret(body.value(QStringLiteral("password")).toString(), m_password))
                return FakeAnswer::json(401, R"({"detail":"Invalid username or password"})");
            return FakeAnswer::json(200, compact(tokenAnswer(mint())));
        });
        box.on("POST", "/api/auth/mfa/verify", {FakeAnswer::json(401, R"({"detail":"no second step here"})")});
        box.on("POST", "/api/auth/refresh", [this](const FakeRequest &r) {
            const QString old = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("token")).toString();
            if (!m_tokens.contains(old)) return FakeAnswer::json(401, R"({"detail":"refresh refused"})");
            return FakeAnswer::json(200, compact(tokenAnswer(mint())));
        });
        auto guarded = [this, refused](FakeAnswer answer) {
            return [this, refused, answer](const FakeRequest &r) { return authorised(r) ? answer : refused; };
        };
        box.on("GET", "/api/auth/me",
               [this, refused](const FakeRequest &r) {
                   if (!authorised(r)) return refused;
                   return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("user_id"), QStringLiteral("demo-1")},
                                                                    {QStringLiteral("username"), m_user},
                                                                    {QStringLiteral("role"), QStringLiteral("admin")}}));
               });
        box.on("GET", "/api/governance/my-features",
               guarded(FakeAnswer::json(200, R"({"enabled_features":["multimodal.voice_input"],"endpoint_sensor":false,"server_transcript":0,"sovereignty_mode":"standard","web_enabled":false,"audit":false})")));
        // Dictation: every recording is heard as the same sentence.
        box.on("POST", "/v1/audio/transcriptions",
               guarded(FakeAnswer::json(200, R"({"text":"This is what the stand-in appliance heard."})")));
        box.on("GET", "/models",
               guarded(FakeAnswer::json(200, R"({"models":[{"name":"stand-in-local","source":"local","status":"ready","fmt":"gguf","available":true,"fits":true},{"name":"stand-in-router","source":"router","available":true}]})")));
        box.on("GET", "/agent/runs", guarded(FakeAnswer::json(200, R"({"runs":[]})")));
        box.on("GET", "/api/mentor/status", guarded(FakeAnswer::json(200, R"({"ready":false})")));
        box.on("GET", "/api/resources/mine", guarded(FakeAnswer::json(200, R"({"resources":[]})")));
        box.on("POST", "/agent/turns/ack", guarded(FakeAnswer::json(200, R"({"ok":true})")));
        box.on("POST", "/agent/loop/stream", [this, refused](const FakeRequest &r) {
            if (!authorised(r)) return refused;
            const QString message = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("message")).toString();
            if (message.contains(QStringLiteral("demo"), Qt::CaseInsensitive)) return demoStart();
            return runAnswer(message);
        });
        box.on("GET", "/agent/box_pubkey", guarded(FakeAnswer::json(200, compact(m_signer.boxKeyAnswer()))));
        // The demo's round: the results come back, the run asks to run a command.
        box.on("POST", "/agent/tool_result", [this, refused](const FakeRequest &r) {
            if (!authorised(r)) return refused;
            const QJsonObject approval{
                {QStringLiteral("approval_id"), QStringLiteral("demo-approval")},
                {QStringLiteral("pending"),
                 QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("demo-shell")},
                                        {QStringLiteral("name"), QStringLiteral("run_shell")},
                                        {QStringLiteral("arguments"),
                                         QJsonObject{{QStringLiteral("command"), QStringLiteral("make test")}}}}}}};
            return FakeAnswer::json(200, compact(payload(QString(), false, {{QStringLiteral("pending_approval"), approval}})));
        });
        // The approval answered: the run asks a question.
        box.on("POST", "/agent/approve", [this, refused](const FakeRequest &r) {
            if (!authorised(r)) return refused;
            const QJsonObject question{
                {QStringLiteral("request_id"), QStringLiteral("demo-question")},
                {QStringLiteral("question_id"), QStringLiteral("demo-q1")},
                {QStringLiteral("question"), QStringLiteral("Which format should the summary use?")},
                {QStringLiteral("options"),
                 QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Table")},
                                        {QStringLiteral("description"), QStringLiteral("One row per file")}},
                            QJsonObject{{QStringLiteral("label"), QStringLiteral("Prose")},
                                        {QStringLiteral("description"), QStringLiteral("A short paragraph")}}}}};
            return FakeAnswer::json(200, compact(payload(QString(), false, {{QStringLiteral("pending_question"), question}})));
        });
        // The question answered: the final answer.
        box.on("POST", "/agent/answer", [this, refused](const FakeRequest &r) {
            if (!authorised(r)) return refused;
            return FakeAnswer::json(200, compact(payload(demoAnswer(), true, {})));
        });
        box.on("GET", "/api/artifacts/demo/stand-in-notes.md",
               guarded(FakeAnswer::text(200, "# Stand-in notes\n\nWritten by the stand-in appliance, not a real agent.\n",
                                        "text/markdown")));
    }

    QJsonObject payload(const QString &answer, bool success, const QJsonObject &extra) const
    {
        QJsonObject o{{QStringLiteral("answer"), answer},
                      {QStringLiteral("success"), success},
                      {QStringLiteral("run_id"), m_demoRun},
                      {QStringLiteral("model_used"), QStringLiteral("stand-in-local")}};
        if (success) o.insert(QStringLiteral("stop_reason"), QStringLiteral("final_answer"));
        for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
        return o;
    }

    static QString demoAnswer()
    {
        return QStringLiteral(
            "## What the demo went through\n\n"
            "Everything here comes from the **stand-in appliance**, not a real agent.\n\n"
            "| Step | What happened |\n|---|---|\n"
            "| Tools | Listed the workspace and read a file on this machine |\n"
            "| Approval | Asked before running `make test` |\n"
            "| Question | Asked which format to use |\n\n"
            "```cpp\nint main() { return 0; }\n```\n\n"
            "The notes are in [stand-in-notes.md](/api/artifacts/demo/stand-in-notes.md).\n");
    }

    static QByteArray frame(const char *event, const QJsonValue &data)
    {
        const QByteArray d = data.isObject() ? compact(data.toObject())
                                             : QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        return QByteArray("event: ") + event + "\ndata: " + d + "\n\n";
    }

    FakeAnswer demoStart()
    {
        m_demoRun = QStringLiteral("demo-run-%1").arg(++m_runs);
        const QString request = QStringLiteral("demo-round-%1").arg(m_runs);
        const QJsonArray calls{
            m_signer.signedCall(request, QStringLiteral("demo-list"), QStringLiteral("list_dir"),
                                QJsonObject{{QStringLiteral("path"), QStringLiteral(".")}}),
            m_signer.signedCall(request, QStringLiteral("demo-read"), QStringLiteral("read_file"),
                                QJsonObject{{QStringLiteral("path"), QStringLiteral("README.md")}})};
        const QJsonObject tools{{QStringLiteral("request_id"), request},
                                {QStringLiteral("calls"), calls},
                                {QStringLiteral("cap_signing"), true}};
        FakeAnswer a = FakeAnswer::events(QByteArray());
        a.headers = {{"Content-Type", "text/event-stream"}};
        a.pieces = {
            {frame("meta", QJsonObject{{QStringLiteral("run_id"), m_demoRun}}), 0},
            {frame("phase", QJsonObject{{QStringLiteral("phase"), QStringLiteral("reasoning")}}), 200},
            {frame("think", QStringLiteral("The user asked for the demo: look at the workspace first.")), 400},
            {frame("think", QStringLiteral("A listing and one file read will do; then ask before running anything.")), 500},
            {frame("token", QStringLiteral("Looking at ")), 300},
            {frame("token", QStringLiteral("your workspace…")), 300},
            {frame("final", payload(QString(), false, {{QStringLiteral("pending_client_tools"), tools}})), 400},
        };
        a.streamed = true;
        return a;
    }

    FakeAnswer runAnswer(const QString &message)
    {
        const QString runId = QStringLiteral("run-%1").arg(++m_runs);
        auto frame = [](const char *event, const QJsonValue &data) {
            QByteArray d = data.isObject() ? compact(data.toObject()) : QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
            return QByteArray("event: ") + event + "\ndata: " + d + "\n\n";
        };
        QString shortMessage = message.left(200);
        const QString answer =
            QStringLiteral("## Stand-in answer\n\nThis answer comes from the **stand-in appliance**, not a real agent.\n\n"
                           "You wrote:\n\n> %1\n\n- the run streamed a few events\n- then this final answer\n\n"
                           "```python\nprint(\"hello from the stand-in\")\n```\n")
                .arg(shortMessage.replace(QLatin1Char('\n'), QStringLiteral("\n> ")));
        FakeAnswer a = FakeAnswer::events(QByteArray());
        a.headers = {{"Content-Type", "text/event-stream"}};
        a.pieces = {
            {frame("meta", QJsonObject{{QStringLiteral("run_id"), runId}}), 0},
            {frame("phase", QJsonObject{{QStringLiteral("phase"), QStringLiteral("reasoning")}}), 150},
            {frame("think", QStringLiteral("Reading the request and planning a short answer.")), 250},
            {QByteArray("event: ping\ndata: {}\n\n"), 200},
            {frame("action", QJsonObject{{QStringLiteral("tool"), QStringLiteral("recall")}, {QStringLiteral("args"), QJsonObject{}}}), 200},
            {frame("observe", QStringLiteral("Nothing to recall: this is the stand-in appliance.")), 250},
            {frame("final", QJsonObject{{QStringLiteral("answer"), answer},
                                        {QStringLiteral("success"), true},
                                        {QStringLiteral("stop_reason"), QStringLiteral("final_answer")},
                                        {QStringLiteral("iterations"), 1},
                                        {QStringLiteral("run_id"), runId},
                                        {QStringLiteral("model_used"), QStringLiteral("stand-in-local")}}),
             250},
        };
        a.streamed = true;
        return a;
    }

private:
    QString m_user;
    QString m_password;
    QSet<QString> m_tokens;
    int m_runs = 0;
    qv::test::CapSigner m_signer{qv::clock(), QStringLiteral("stand-in-box")};
    QString m_demoRun;
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quint16 port = 8000;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--port"));
    if (at > 0 && at + 1 < args.size()) port = quint16(args.at(at + 1).toUInt());
    FakeAppliance box;
    StandIn standIn;
    standIn.install(box);
    // A few accounts, scheduled tasks and events for the demo account's pages.
    qv::test::FakePlans plans(box);
    plans.authorise = [&standIn](const FakeRequest &r) { return standIn.authorised(r); };
    plans.fillSample(QDateTime::currentDateTime());
    if (!box.start(port)) {
        std::fprintf(stderr, "standin_appliance: cannot listen on 127.0.0.1:%u\n", unsigned(port));
        return 1;
    }
    std::printf("stand-in appliance listening on %s\n", qPrintable(box.baseUrl()));
    std::fflush(stdout);
    return app.exec();
}
