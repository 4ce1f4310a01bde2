// applyEditBlocks on a 1 MB file with 20 blocks (target: under 50 ms), once with
// blocks that match verbatim and once with blocks that only match line-wise
// (their indentation differs from the file's), which takes the slower road.

#include "tools/edit_blocks.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace qv;

namespace {

// The index makes each line unique, so a three-line search has just one place in the file to
// match.
QString makeFile(int lines)
{
    QString text;
    text.reserve(1'100'000);
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("    value_%1 = compute(%1, factor=%2)  # line\n").arg(i).arg(i % 13);
    return text;
}

QString makePatch(int lines, bool shifted)
{
    QString patch;
    // The file is indented by four spaces; eight here keep a shifted block from matching verbatim.
    const QString indent = shifted ? QStringLiteral("        ") : QStringLiteral("    ");
    for (int b = 0; b < 20; ++b) {
        // Spreads the blocks evenly without overlap: 20,000 lines give a step of 952, so they
        // start at indexes 952 to 19,040.
        const int at = (lines / 21) * (b + 1);
        patch += QStringLiteral("<<<<<<< SEARCH\n");
        // Must spell the lines as makeFile does, or the search text is not in the file.
        for (int k = 0; k < 3; ++k)
            patch += indent + QStringLiteral("value_%1 = compute(%1, factor=%2)  # line\n").arg(at + k).arg((at + k) % 13);
        patch += QStringLiteral("=======\n");
        patch += indent + QStringLiteral("value_%1 = replaced()\n").arg(at);
        patch += QStringLiteral(">>>>>>> REPLACE\n");
    }
    return patch;
}

double medianMs(const QString &text, const QString &patch, int *edits)
{
    QList<double> runs;
    for (int i = 0; i < 9; ++i) {
        QElapsedTimer t;
        t.start();
        const EditResult r = applyEditBlocks(text, patch);
        // Read while r is still alive, so freeing the result is not timed.
        runs.append(double(t.nsecsElapsed()) / 1e6);
        *edits = r.edits;
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Grows by 2,000 lines and rebuilds until the UTF-8 size reaches 1,000,000 bytes, which
    // happens at 20,000 lines.
    int lines = 0;
    QString text;
    while (text.toUtf8().size() < 1'000'000) text = makeFile(lines += 2000);
    std::printf("file: %lld bytes, %d lines\n", qlonglong(text.toUtf8().size()), lines);
    bool met = true;
    for (bool shifted : {false, true}) {
        int edits = 0;
        const double ms = medianMs(text, makePatch(lines, shifted), &edits);
        // One slow case keeps this false; a miss is only printed, and the exit code stays 0.
        met = met && ms < 50.0;
        std::printf("%-28s %d blocks applied in %.2f ms\n", shifted ? "line-wise (re-indented):" : "verbatim:", edits, ms);
    }
    std::printf("target < 50 ms: %s\n", met ? "met" : "NOT met");
    return 0;
}
