// Stands in for a client that stops while a client tool call runs: records the
// call's intent in the call journal given, says "running" on its standard output
// once the call is under way, and then waits for ever inside the call, until the
// test kills it.
//
//   journal_crash_child <journal file> <scope> <request id> <call id> <tool> <arguments JSON>

#include "core/detach.h"
#include "platform/clock.h"
#include "tools/call_journal.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

using namespace qv;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() != 7) {
        std::fprintf(stderr, "usage: journal_crash_child <journal> <scope> <request> <call> <tool> <args>\n");
        return 2;
    }
    auto journal = std::make_shared<CallJournal>(qv::clock(), a.at(1));
    const JournalCall call{a.at(4), a.at(5), QJsonDocument::fromJson(a.at(6).toUtf8()).object(), false};
    const QString scope = a.at(2);
    const QString requestId = a.at(3);
    JournalRun hang = []() -> QCoro::Task<ToolExecResult> {
        std::fputs("running\n", stdout);
        std::fflush(stdout);
        QTimer never;
        never.start(24 * 3600 * 1000);
        co_await qCoro(&never, &QTimer::timeout);
        co_return ToolExecResult::fail(QStringLiteral("ERROR: never"));
    };
    detach([](std::shared_ptr<CallJournal> j, JournalCall c, QString rq, JournalRun run, QString s) -> QCoro::Task<void> {
        co_await j->load();
        const JournalConfirm noQuestion;
        co_await journaledCall(j, c, noQuestion, rq, run, s);
    }(journal, call, requestId, hang, scope));
    return app.exec();
}
