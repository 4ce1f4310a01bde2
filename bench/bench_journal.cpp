// argsHash of an argument object of about 1 MB (target: at least 50 MB/s) and
// loading a call journal of 2,000 records (target: under 20 ms). Prints the
// median of several runs of each.

#include "core/json_util.h"
#include "platform/clock.h"
#include "tools/call_journal.h"
#include "tools/canonical.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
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
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 2000; ++i) {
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
    }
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
    return 0;
}
