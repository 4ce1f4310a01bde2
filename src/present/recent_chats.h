#pragma once
// What the sidebar shows of the conversations: the search, the pinned rows, the
// groups by workspace with their labels, the age labels and the short model
// names. Computed afresh at every redraw; nothing here keeps state.

#include "core/conversation.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv {

// The model that answered last: the "model_used" of the last assistant message
// (empty when that message has none); none when no message is the assistant's.
std::optional<QString> answeredBy(const Conversation &conversation);

// The model name without a trailing ".gguf" (any case) and without the first
// "[._-]Q<digit>…" tail (case-sensitive).
QString shortModel(const std::optional<QString> &name);

// The title as the user reads it: a conversation still under the default title
// shows that title in the current language (what is stored stays as it is: naming
// from the first message looks for the default).
QString shownChatTitle(const QString &title);

// "now", "5m", "3h", "6d" (the same in every language), else "<month>/<day>" of updatedAt in local time.
QString timeAgo(qint64 updatedAtMs, qint64 nowMs);

// The last non-empty piece of the workspace split at "/" and "\"; the whole text
// when no piece is left.
QString workspaceFolderName(const QString &workspace);

// One part of the list: an optional label, then its conversations.
struct RecentSection {
    enum class Label { none, pinned, workspace, chats };
    Label label = Label::none;
    QString workspace;  // the group's workspace text (empty for the chats group)
    QList<Conversation> rows;

    // The label's text as shown (upper case); empty for Label::none.
    QString labelText() const;
};

// The sections for a query: the shown titles containing the trimmed, lower-cased query;
// pinned rows first (newest first), then one group per workspace in order of first
// appearance in the store's list (each newest first). Empty when nothing matches.
QList<RecentSection> recentChatSections(const QList<Conversation> &chats, const QString &query);

// The text key of the line shown when no conversation is listed.
QString emptyRecentKey(const QString &query);

}  // namespace qv
