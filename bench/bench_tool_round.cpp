// A client tool round of 50 read_file calls on small files, every call with a
// signed capability token and enforcement on, run by the chat controller's round
// host against the fake appliance, with the call journal on disk. Prints the
// median time per call spent in the round beyond the tool itself (token check,
// journal records and their sync to the disk, trace, result map; target: under
// 2 ms) and the time of the round post with its answer; the same with the journal
// in memory, which shows what the disk's syncs cost; then the same for a round of
// 50 write_file calls, whose intents each go to the disk before the call runs.

#include "chat/chat_controller.h"
#include "chat/round_host.h"
#include "core/api_client.h"
#include "platform/clock.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/appliance_scenario.h"
#include "support/cap_signer.h"
#include "support/chat_fakes.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "tools/call_journal.h"
#include "tools/executor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kCalls = 50;
constexpr int kRuns = 9;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString fileName(int i) { return QStringLiteral("src/file_%1.txt").arg(i); }

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    MemoryPreferenceStore prefs;
    MemoryCredentialStore secrets;
    setPreferences(&prefs);
    setCredentials(&secrets);

    QTemporaryDir ws;
    QDir(ws.path()).mkpath(QStringLiteral("src"));
    for (int i = 0; i < kCalls; ++i) {
        QFile f(ws.filePath(fileName(i)));
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(QByteArray("a small file of a few lines\nline two\nline three\n").repeated(4));
    }

    FakeAppliance fake;
    if (!fake.start()) return 1;
    int expired = 0;
    pointClientAt(fake, &expired);
    const CapSigner signer(qv::clock());
    ApplianceScenario scenario(fake, signer);
    qint64 postArrived = 0;
    QElapsedTimer clockNow;
    clockNow.start();
    QObject::connect(&fake, &FakeAppliance::requestLogged, &fake, [&] {
        if (fake.requests().last().path == "/agent/tool_result") postArrived = clockNow.nsecsElapsed();
    });

    ApiClient client;
    ChatStore chats;
    AuthStore auth;
    SovereigntyStore sovereignty;  // enforcement on
    McpStore mcp(qv::clock());
    const QString chat = chats.newChat().id;
    chats.setWorkspace(chat, ws.path());

    // The arguments of the i-th call of a tool.
    const auto argsOf = [](const QString &tool, int i) {
        if (tool == QLatin1String("write_file"))
            return QJsonObject{{"path", QStringLiteral("out/file_%1.txt").arg(i)}, {"content", "a few words\n"}};
        return QJsonObject{{"path", fileName(i)}};
    };
    // The tool alone, on the same files: ms of kCalls calls.
    LocalToolExecutor executor(ws.path());
    const auto toolAlone = [&](const QString &tool) {
        std::vector<double> toolMs;
        for (int r = 0; r < kRuns; ++r) {
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kCalls; ++i) {
                const ToolExecResult res = run(executor.execute(tool, argsOf(tool, i)));
                if (!res.success) return -1.0;
            }
            toolMs.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        return median(toolMs);
    };

    int round = 0;
    // Runs kRuns rounds of the tool on a page with this journal: (ms per call beyond
    // the tool, ms of the post).
    auto measure = [&](const QString &tool, double toolMs, std::shared_ptr<CallJournal> journal) -> std::pair<double, double> {
        AppContext context;
        context.api = &client;
        context.chats = &chats;
        context.auth = &auth;
        context.sovereignty = &sovereignty;
        context.preferences = &prefs;
        context.credentials = &secrets;
        context.mcp = &mcp;
        context.journal = journal;
        ChatPorts ports;
        ports.prompts = std::make_shared<ScriptedPrompts>();
        ChatController page(context, ports);
        page.setMode(QStringLiteral("auto"));
        std::vector<double> beyondMs;
        std::vector<double> postMs;
        for (int r = 0; r < kRuns; ++r) {
            const QString rq = QStringLiteral("rq-%1").arg(++round);
            QList<QJsonObject> calls;
            ApplianceScenario::Results expected;
            for (int i = 0; i < kCalls; ++i) {
                const QString id = QStringLiteral("c%1").arg(i);
                calls << scenario.call(rq, id, tool, argsOf(tool, i));
                expected << qMakePair(id, QJsonObject{{"success", true}});
            }
            scenario.expectToolResult(rq, expected, ApplianceScenario::finalPayload(QStringLiteral("done")));
            const ClientToolRequest request = ClientToolRequest::fromJson(
                ApplianceScenario::clientTools(rq, calls).value("pending_client_tools").toObject());
            const qint64 start = clockNow.nsecsElapsed();
            run(page.roundHost().runClientTools(chat, request, -1, true));
            const qint64 end = clockNow.nsecsElapsed();
            beyondMs.push_back((double(postArrived - start) / 1e6 - toolMs) / kCalls);
            postMs.push_back(double(end - postArrived) / 1e6);
        }
        return {median(beyondMs), median(postMs)};
    };

    for (const QString &tool : {QStringLiteral("read_file"), QStringLiteral("write_file")}) {
        const double toolMs = toolAlone(tool);
        if (toolMs < 0) return 1;
        auto onDisk = std::make_shared<CallJournal>(qv::clock(), ws.filePath(QStringLiteral("journal-%1/call-journal.jsonl").arg(tool)));
        run(onDisk->load());
        const auto [beyond, post] = measure(tool, toolMs, onDisk);
        const auto [beyondInMemory, postInMemory] = measure(tool, toolMs, std::make_shared<CallJournal>(qv::clock()));
        if (!scenario.problems().isEmpty() || scenario.stepsLeft() != 0) {
            std::fprintf(stderr, "the rounds went against the script: %s\n", qPrintable(scenario.problems().join('\n')));
            return 1;
        }
        std::printf("tool round of %d signed %s calls, the tool itself %.3f ms per call:\n", kCalls, qPrintable(tool),
                    toolMs / kCalls);
        std::printf("  journal on disk: %.3f ms per call beyond the tool (target < 2 ms), post with its answer %.2f ms\n",
                    beyond, post);
        std::printf("  journal in memory: %.3f ms per call beyond the tool, post with its answer %.2f ms\n",
                    beyondInMemory, postInMemory);
    }
    resetClient();
    setPreferences(nullptr);
    setCredentials(nullptr);
    return 0;
}
