/*
 * Derives the sidebar's texts and sections from the conversations passed in. The section builder
 * filters by shown title, sets pinned chats apart, groups the others by workspace, and only then
 * sorts the rows and settles the labels, since one label depends on which sections came out.
 * Titles are matched in the form the user reads, so a search finds an untitled chat by its
 * translated name.
 */
#include "present/recent_chats.h"

#include "i18n/tr.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace qv {

std::optional<QString> answeredBy(const Conversation &conversation)
{
    for (auto it = conversation.messages.crbegin(); it != conversation.messages.crend(); ++it) {
        // The newest assistant message decides even when it names no model; older ones are not
        // tried.
        if (it->role == QLatin1String("assistant")) return it->modelUsed.value_or(QString());
    }
    return std::nullopt;
}

QString shortModel(const std::optional<QString> &name)
{
    static const QRegularExpression gguf(QStringLiteral("\\.gguf\\z"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression quant(QStringLiteral("[._-]Q\\d.*\\z"),
                                          QRegularExpression::DotMatchesEverythingOption);
    QString s = name.value_or(QString());
    // The file ending goes first, so a name without a quantisation tail loses it too.
    // "model-7b-Q4_K_M.gguf" becomes "model-7b-Q4_K_M", then "model-7b".
    s.remove(gguf);
    const QRegularExpressionMatch m = quant.match(s);
    if (m.hasMatch()) s.truncate(m.capturedStart());
    return s;
}

QString shownChatTitle(const QString &title)
{
    // Taken from a default-made Conversation, so the comparison follows that type's own default
    // title.
    static const QString untitled = Conversation().title;
    return title == untitled ? qv::tr(QStringLiteral("new_chat")) : title;
}

QString timeAgo(qint64 updatedAtMs, qint64 nowMs)
{
    // The forms are the same in every language.
    const qint64 s = (nowMs - updatedAtMs) / 1000;
    // A time ahead of the clock gives a negative age and also reads "now". Each later division
    // rounds down: 7199 s is 119 m, shown as "1h".
    if (s < 60) return QStringLiteral("now");
    const qint64 m = s / 60;
    if (m < 60) return QString::number(m) + QLatin1Char('m');
    const qint64 h = m / 60;
    if (h < 24) return QString::number(h) + QLatin1Char('h');
    const qint64 d = h / 24;
    if (d < 7) return QString::number(d) + QLatin1Char('d');
    const QDate day = QDateTime::fromMSecsSinceEpoch(updatedAtMs, Qt::LocalTime).date();
    return QString::number(day.month()) + QLatin1Char('/') + QString::number(day.day());
}

QString workspaceFolderName(const QString &workspace)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList pieces = workspace.split(separators, Qt::SkipEmptyParts);
    // "/home/me/proj/" gives "proj"; "/" leaves no piece and is shown as it is.
    return pieces.isEmpty() ? workspace : pieces.last();
}

QString RecentSection::labelText() const
{
    switch (label) {
    case Label::none: return {};
    case Label::pinned: return qv::tr(QStringLiteral("pinned")).toUpper();
    case Label::workspace: return workspaceFolderName(workspace).toUpper();
    case Label::chats: return qv::tr(QStringLiteral("chats")).toUpper();
    }
    return {};
}

namespace {

void newestFirst(QList<Conversation> &rows)
{
    // The stable sort keeps chats with the same update time in the order they came, so they don't
    // swap places between redraws.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updatedAt > b.updatedAt; });
}

}  // namespace

QList<RecentSection> recentChatSections(const QList<Conversation> &chats, const QString &query)
{
    const QString q = query.trimmed().toLower();
    RecentSection pinned;
    pinned.label = RecentSection::Label::pinned;
    QList<RecentSection> groups;
    for (const Conversation &c : chats) {
        if (!q.isEmpty() && !shownChatTitle(c.title).toLower().contains(q)) continue;
        if (c.pinned) {
            pinned.rows.append(c);
            continue;
        }
        const QString ws = c.workspace.value_or(QString());
        auto group = std::find_if(groups.begin(), groups.end(), [&ws](const RecentSection &g) { return g.workspace == ws; });
        if (group == groups.end()) {
            RecentSection g;
            g.workspace = ws;
            g.label = ws.isEmpty() ? RecentSection::Label::chats : RecentSection::Label::workspace;
            groups.append(g);
            // Appending can move the list's storage, so the iterator is taken again before it is
            // used.
            group = groups.end() - 1;
        }
        group->rows.append(c);
    }
    // Looks only at groups left after the search, so the labels follow what is listed.
    const bool anyWorkspace = std::any_of(groups.cbegin(), groups.cend(),
                                          [](const RecentSection &g) { return !g.workspace.isEmpty(); });
    QList<RecentSection> out;
    if (!pinned.rows.isEmpty()) {
        newestFirst(pinned.rows);
        out.append(pinned);
    }
    for (RecentSection &g : groups) {
        newestFirst(g.rows);
        // The chats group goes without a label when it is the only section; next to pinned or
        // workspace sections it keeps one.
        if (g.workspace.isEmpty() && pinned.rows.isEmpty() && !anyWorkspace) g.label = RecentSection::Label::none;
        out.append(g);
    }
    return out;
}

QString emptyRecentKey(const QString &query)
{
    return query.trimmed().isEmpty() ? QStringLiteral("no_chats") : QStringLiteral("no_matches");
}

}  // namespace qv
