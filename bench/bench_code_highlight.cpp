// Highlighting code full of unclosed quotes and comment openers: the time for
// 20,000 and for 40,000 repetitions of the same piece, medians of several runs.
// Each search runs once, so twice the code takes about twice the time (target: a
// ratio under 3; a search started again at every opener would make it about 4).
#include "present/code_highlight.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;

namespace {

constexpr int kRuns = 5;

double medianMs(int repetitions)
{
    QString code;
    for (int i = 0; i < repetitions; ++i) code += QStringLiteral("x' /* \" ");
    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        const auto spans = highlightSpans(code);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (spans.isEmpty()) std::printf("no spans?\n");
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double once = medianMs(20000);
    const double twice = medianMs(40000);
    std::printf("code highlight: 20,000 openers %.2f ms, 40,000 %.2f ms, ratio %.2f (target < 3)\n", once, twice,
                twice / std::max(once, 0.001));
    return 0;
}
