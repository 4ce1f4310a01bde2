// search_files and find_files on a generated tree of 50,000 files against running
// rg directly on the same tree with the same arguments, in the same run, rounds
// alternating, at outputs from a few KB (under the answer's 20,000 characters)
// to tens of MB. Prints the median of several runs of each and the paired
// ratios, min / median / max (target for search_files: at most 1.05 at every size).

#include "tools/executor.h"

#include "platform/programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QCoroTask>

#include <algorithm>
#include <cstdio>

using namespace qv;

namespace {

// Not constexpr because main() may replace it from the environment before the tree is made. 500
// folders of 100 files give the 50,000 files.
int kFolders = 500;
constexpr int kFilesPerFolder = 100;
// Odd, so that median() picks a real middle sample: of 7 sorted values, v[3].
constexpr int kRuns = 7;

void makeTree(const QString &root)
{
    for (int d = 0; d < kFolders; ++d) {
        // 25 folders share one pkg parent, which keeps the top level short: d = 60 gives
        // pkg2/sub60.
        const QString folder = root + QStringLiteral("/pkg%1/sub%2").arg(d / 25).arg(d);
        QDir().mkpath(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            QFile file(folder + QStringLiteral("/mod_%1.py").arg(f));
            file.open(QIODevice::WriteOnly);
            QByteArray body;
            for (int l = 0; l < 20; ++l)
                body += "def function_" + QByteArray::number(l) + "(value):\n    return value * " +
                        QByteArray::number(d * f + l) + "\n";
            // The running file number d * 100 + f spreads the marked files over the whole tree.
            // Among 50,000 files 516 carry needle_token and 51 carry rare_token; file 0 carries
            // both.
            if ((d * kFilesPerFolder + f) % 97 == 0) body += "# needle_token marks this file\n";
            if ((d * kFilesPerFolder + f) % 997 == 0) body += "# rare_token marks this file\n";
            file.write(body);
        }
    }
}

// Takes the list by value, so sorting leaves the caller's rounds in order. The list must not be
// empty.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timeRgDirect(const QString &rg, const QStringList &args)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    // The child finds end of file at once on its input, so it can't wait for, or search, whatever
    // this program's stdin is.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(rg, args);
    // No time limit. QProcess keeps draining the pipe into memory while it waits, so tens of MB of
    // output can't block rg, and the time covers reading all of it.
    p.waitForFinished(-1);
    (void)p.readAllStandardOutput();
    return double(t.nsecsElapsed()) / 1e6;
}

double timeTool(const LocalToolExecutor &ex, const QString &tool, const QJsonObject &args, qsizetype *size)
{
    QElapsedTimer t;
    t.start();
    const ToolExecResult r = QCoro::waitFor(ex.execute(tool, args));
    // Taken before the size and success checks, so that only the call itself is timed.
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (size) *size = r.observation.size();
    if (!r.success) std::fprintf(stderr, "tool failed: %s\n", qPrintable(r.observation.left(200)));
    return ms;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // An unset or non-numeric variable reads as 0 and leaves the default.
    if (const int folders = qEnvironmentVariableIntValue("QV_BENCH_SEARCH_FOLDERS"); folders > 0) kFolders = folders;
    const auto rg = findProgram(QStringLiteral("rg"));
    if (!rg) {
        std::fprintf(stderr, "rg is not installed\n");
        return 1;
    }
    QTemporaryDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/bench-tree-XXXXXX"));
    const QString root = dir.filePath(QStringLiteral("ws"));
    QElapsedTimer gen;
    gen.start();
    makeTree(root);
    std::printf("generated %d files in %.0f ms\n", kFolders * kFilesPerFolder, double(gen.elapsed()));

    const LocalToolExecutor ex(root);
    struct Case {
        const char *name;
        QString tool;
        QJsonObject args;
        QStringList rgArgs;
        // Working folder for the direct run; empty leaves the current one. The find_files case
        // needs it because its rg arguments name no path.
        QString rgDir;
    };
    // Puts one query into both argument sets, so tool and rg search for the same pattern. The "--"
    // keeps a query that starts with a dash from being read as an option. A generated file has at
    // most 42 lines, so the limit of 300 matches a file cuts nothing.
    const auto search = [&root](const char *name, const QString &query) {
        return Case{name, QStringLiteral("search_files"), QJsonObject{{"query", query}},
                    {"-n", "--no-heading", "--color", "never", "-S", "-m", "300", "--", query, root}, {}};
    };
    const QList<Case> cases{
        search("search_files rare_token (1 file in 997)", QStringLiteral("rare_token")),
        search("search_files def function_1\\( (1 line a file)", QStringLiteral("def function_1\\(")),
        search("search_files def function_1 (11 lines a file)", QStringLiteral("def function_1")),
        {"search_files needle_token", QStringLiteral("search_files"), QJsonObject{{"query", "needle_token"}},
         {"-n", "--no-heading", "--color", "never", "-S", "-m", "300", "--", "needle_token", root}, {}},
        {"search_files return value \\* 7", QStringLiteral("search_files"), QJsonObject{{"query", "return value \\* 7"}},
         {"-n", "--no-heading", "--color", "never", "-S", "-m", "300", "--", "return value \\* 7", root}, {}},
        {"find_files *_42.py", QStringLiteral("find_files"), QJsonObject{{"pattern", "*_42.py"}},
         {"--files", "--color", "never"}, root},
    };
    // Warm the page cache once.
    timeRgDirect(*rg, cases.first().rgArgs);
    bool withinTarget = true;
    for (const Case &c : cases) {
        QList<double> direct, tool, paired;
        qsizetype size = 0;
        for (int i = 0; i < kRuns; ++i) {
            if (!c.rgDir.isEmpty()) QDir::setCurrent(c.rgDir);
            direct.append(timeRgDirect(*rg, c.rgArgs));
            tool.append(timeTool(ex, c.tool, c.args, &size));
            // Divides two times of the same round, so a slow spell of the machine weighs on both:
            // 104 ms after 100 ms gives 1.04.
            paired.append(tool.last() / direct.last());
        }
        const double ratio = median(paired);
        // A single search_files case over the limit settles the verdict; find_files never counts
        // towards it.
        if (c.tool == QLatin1String("search_files")) withinTarget = withinTarget && ratio <= 1.05;
        std::printf("%-40s rg direct %8.1f ms   tool %8.1f ms   ratio min %.2f / median %.2f / max %.2f   (answer %lld chars)\n",
                    c.name, median(direct), median(tool), *std::min_element(paired.begin(), paired.end()), ratio,
                    *std::max_element(paired.begin(), paired.end()), qlonglong(size));
    }
    std::printf("search_files target median ratio <= 1.05: %s (find_files is shown for information)\n",
                withinTarget ? "met" : "NOT met");
    return 0;
}
