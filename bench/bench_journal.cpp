// argsHash of an argument object of about 1 MB (target: at least 50 MB/s),
// loading a call journal of 2,000 records (target: under 20 ms), and the cost of
// one tool call through a journal held at its cap of 2,000 records against the
// same call through an empty journal, in alternating rounds (target: at most
// 1.5x). Prints the median of several runs of each.

#include "core/json_util.h"
#include "platform/clock.h"
#include "tools/call_journal.h"
#include "tools/canonical.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;

namespace {

constexpr int kRuns = 9;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A mix of what tool arguments hold: file contents with some non-ASCII text,
// many small members, nested lists and numbers.
QJsonObject bigArguments()
{
    QJsonObject args;
    QString content;
    while (content.size() < 400'000) content += QStringLiteral("line of code { return \"x\"; } // caf\u00e9 \u0633\u0644\u0627\u0645\n");
    args.insert(QStringLiteral("content"), content);
    QJsonArray edits;
    for (int i = 0; i < 4000; ++i) {
        edits.append(QJsonObject{{QStringLiteral("search"), QStringLiteral("old text number %1 with\ttabs").arg(i)},
                                 {QStringLiteral("replace"), QStringLiteral("new text %1 \U0001F600").arg(i)},
                                 {QStringLiteral("line"), i},
                                 {QStringLiteral("exact"), i % 2 == 0}});
    }
    args.insert(QStringLiteral("edits"), edits);
    return args;
}

// Writes `count` records of the last second to path, half intents and half done.
bool writeJournal(const QString &path, int count)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const QString key = QString(64, QLatin1Char('a' + i % 6));
        if (i % 2 == 0) {
            f.write(QStringLiteral("{\"t\":\"intent\",\"at\":%1,\"scope\":\"conv-%2\",\"rq\":\"rq-%3\",\"call\":\"call-%4\","
                                   "\"tool\":\"write_file\",\"key\":\"%5\"}\n")
                        .arg(now - 1000 + i).arg(i % 7).arg(i / 10).arg(i).arg(key).toUtf8());
        } else {
            f.write(QStringLiteral("{\"t\":\"done\",\"at\":%1,\"scope\":\"conv-%2\",\"rq\":\"rq-%3\",\"call\":\"call-%4\","
                                   "\"tool\":\"write_file\",\"key\":\"%5\",\"result\":{\"observation\":\"wrote 1,234 bytes "
                                   "to src/module_%4.cpp\",\"success\":true}}\n")
                        .arg(now - 1000 + i).arg(i % 7).arg(i / 10).arg(i).arg(key).toUtf8());
        }
    }
    return true;
}

// `calls` write_file calls through the journal as a round runs them (answer,
// intent synced, run, done, sync before the post); ms per call.
double timeCalls(const std::shared_ptr<CallJournal> &journal, int calls, int &serial)
{
    const JournalRun run = []() -> QCoro::Task<ToolExecResult> { co_return ToolExecResult::ok(QStringLiteral("wrote 12 bytes to a.txt")); };
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < calls; ++i) {
        const int n = serial++;
        const JournalCall call{QStringLiteral("call-new-%1").arg(n), QStringLiteral("write_file"),
                               QJsonObject{{QStringLiteral("path"), QStringLiteral("src/file_%1.txt").arg(n)},
                                           {QStringLiteral("content"), QStringLiteral("line one\nline two\n")}},
                               false};
        const auto [result, outcome] = QCoro::waitFor(
            journaledCall(journal, call, {}, QStringLiteral("rq-%1").arg(n / 4), run, QStringLiteral("conv-1")));
        if (outcome != JournalOutcome::ran) std::abort();
        journal->sync();
    }
    return double(t.nsecsElapsed()) / 1e6 / calls;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const QJsonObject args = bigArguments();
    const qsizetype bytes = canonicalBytes(args).size();
    std::vector<double> hashMs;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        const QString h = argsHash(args);
        hashMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (h.size() != 71) return 1;
    }
    const double ms = median(hashMs);
    std::printf("argsHash: %.2f MB canonical in %.2f ms = %.1f MB/s (target >= 50)\n", double(bytes) / 1e6, ms,
                double(bytes) / 1e6 / (ms / 1000.0));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("call-journal.jsonl"));
    if (!writeJournal(path, 2000)) return 1;
    std::vector<double> loadMs;
    for (int i = 0; i < kRuns; ++i) {
        CallJournal journal(qv::clock(), path);
        QElapsedTimer t;
        t.start();
        QCoro::waitFor(journal.load());
        loadMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (journal.records().size() != 2000) {
            std::printf("loaded %lld records\n", qlonglong(journal.records().size()));
            return 1;
        }
    }
    std::printf("journal load: 2,000 records in %.2f ms (target < 20)\n", median(loadMs));

    // A call at the cap against a call with an empty journal. The journal at the
    // cap stays there across its rounds; each round runs as many calls as it
    // takes to turn over a quarter of its records, so pruning in any form is paid
    // for within the round. The empty journal is new for every few calls.
    const QString capPath = dir.filePath(QStringLiteral("cap/call-journal.jsonl"));
    QDir().mkpath(QFileInfo(capPath).absolutePath());
    if (!writeJournal(capPath, int(CallJournal::kMaxRecords))) return 1;
    auto atCap = std::make_shared<CallJournal>(qv::clock(), capPath);
    QCoro::waitFor(atCap->load());
    if (atCap->records().size() != CallJournal::kMaxRecords) return 1;
    constexpr int kCapCalls = 250;  // 500 records
    constexpr int kEmptyCalls = 25;
    constexpr int kRounds = 7;
    int serial = 0, emptyJournals = 0;
    std::vector<double> capMs, emptyMs, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double empty = 0;
        for (int k = 0; k < kCapCalls / kEmptyCalls; ++k) {
            const QString p = dir.filePath(QStringLiteral("empty%1/call-journal.jsonl").arg(emptyJournals++));
            auto fresh = std::make_shared<CallJournal>(qv::clock(), p);
            QCoro::waitFor(fresh->load());
            empty += timeCalls(fresh, kEmptyCalls, serial) / (kCapCalls / kEmptyCalls);
        }
        const double cap = timeCalls(atCap, kCapCalls, serial);
        if (atCap->records().size() != CallJournal::kMaxRecords) return 1;
        capMs.push_back(cap);
        emptyMs.push_back(empty);
        ratios.push_back(cap / empty);
    }
    std::printf("a call at the cap: %.3f ms, with an empty journal: %.3f ms (medians of %d rounds); "
                "ratio min %.2f / median %.2f / max %.2f (target <= 1.5)\n",
                median(capMs), median(emptyMs), kRounds, *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
