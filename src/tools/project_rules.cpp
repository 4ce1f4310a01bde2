#include "tools/project_rules.h"

#include "tools/workspace_paths.h"

#include "platform/bounded_read.h"

#include <QFile>

namespace qv {

namespace {

constexpr qint64 kMaxRulesBytes = 24'000;
constexpr qsizetype kMaxRulesCodePoints = 6'000;

QString firstCodePoints(const QString &text, qsizetype max)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (points == max) return text.left(i);
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++points;
    }
    return text;
}

}  // namespace

const QStringList &projectRulesFileNames()
{
    static const QStringList names{QStringLiteral("QUORVANE.md"), QStringLiteral("AGENTS.md"),
                                   QStringLiteral(".quorvane/rules.md"), QStringLiteral(".orlendix/rules.md")};
    return names;
}

std::optional<QString> readProjectRulesNow(const std::optional<QString> &workspace, const FsProbe &fs)
{
    if (!workspace || workspace->trimmed().isEmpty()) return std::nullopt;
    try {
        const WorkspacePaths ws(*workspace, {}, &fs);
        const PathStyle style = ws.style();
        const QString root = ws.resolvedRoot();
        for (const QString &name : projectRulesFileNames()) {
            try {
                const QString path = ws.realish(name);
                // A rules file that leads out of the workspace is not the project's.
                if (!paths::within(path, root, style)) continue;
                if (!fs.isFile(path)) continue;
                // Opened without waiting and read only if it is still a regular file
                // (one swapped for a FIFO after the look would block the reader).
                const BoundedRead read = readRegularFile(path, kMaxRulesBytes, true);
                if (!read.ok()) continue;
                const QByteArray &head = read.bytes;
                const QString text = firstCodePoints(QString::fromUtf8(head), kMaxRulesCodePoints);
                if (!text.trimmed().isEmpty()) return text;
            } catch (...) {
                continue;
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> readProjectRules(std::optional<QString> workspace)
{
    co_return readProjectRulesNow(workspace);
}

}  // namespace qv
