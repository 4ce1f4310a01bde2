#pragma once
// The texts and rules of the approval panel: its title and hint, the reason shown under
// each held call, the label and argument line of a call, the words of a scheduled task,
// and whether (and for what) always-allow is offered. Texts come from qv::tr in the
// current language.

#include "core/models.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The decision key of a call: its id, else its tool name.
QString approvalCallKey(const PendingCall &call);

// The panel's title and the hint beside it.
QString approvalTitle(const PendingApproval &approval);
QString approvalHint(const PendingApproval &approval);
// The hint as the header shows it after the title: none where it would only say
// the title again (the plain "needs your approval" after "Approval required").
QString approvalShownHint(const PendingApproval &approval);

// "Review changes · n files" in the current language's plural form.
QString reviewChangesText(qint64 n);

// The reason the appliance gives by the call's reason code: absent when the code is
// missing or unknown (the local rule decides), empty when the code asks for no line.
std::optional<QString> reasonFromCode(const PendingCall &call);
// The reason line of one call: reasonFromCode sentence-cased, else the local held rule;
// empty means no line.
QString approvalReason(const PendingApproval &approval, const PendingCall &call);
// Trimmed, first character upper-cased.
QString sentenceCase(const QString &text);

// Whether the row of call carries the administrator badge.
bool approvalShowsAdminBadge(const PendingApproval &approval, const PendingCall &call);

enum class ApprovalCallKind { fileEdit, plan, schedule, other };
ApprovalCallKind approvalCallKind(const PendingCall &call);

// The label of a call's row ("Plan", a task name, "edit name", "$ command", the tool
// name). Not clamped: the view clamps and keeps this text reachable in full.
QString approvalCallLabel(const PendingCall &call);
// The full path of a file edit ("path", else "file_path"); empty for other calls.
QString approvalCallPath(const PendingCall &call);
// The arguments line of an other call without a command: "key: value" joined by three
// spaces, each value cut to 60 characters plus "…". Empty for calls that show none.
QString approvalArgumentsLine(const PendingCall &call);
// The same line with no value cut, for the expanded row and its tooltip.
QString approvalArgumentsFull(const PendingCall &call);
// A plan's text ("plan") and a schedule's request ("request"), as text.
QString approvalPlanText(const PendingCall &call);
QString approvalRequestText(const PendingCall &call);
// A file edit's "content" when it is non-empty text, cut to its first 8,000 characters.
QString approvalEditContent(const PendingCall &call);

// Text shown so that nothing in it is hidden or reordered: control characters become
// their visible symbols (U+2400 block, DEL as U+2421; line feed and tab stay unless
// singleLine); bidirectional controls, C1 controls, line and paragraph separators and
// invisible zero-width characters become a visible "⟦U+XXXX⟧" mark.
QString visibleControls(const QString &text, bool singleLine = false);

// The whole call as text, nothing cut: the tool name on the first line, then every
// argument as "key: value", values shown with visibleControls and a line break shown
// as "␊" followed by a real one. A file edit's "content" is left to its own view.
QString approvalCallFullText(const PendingCall &call);
// The same with the content too, for the clipboard.
QString approvalCallCopyText(const PendingCall &call);
// Whether the row's label and lines leave out something of the call (a directory of
// the path, an argument not shown, a value cut, the content of an edit), so that it
// needs its expand control even when nothing is clamped at the current width.
bool approvalCallHidesDetail(const PendingCall &call);

// The words of a schedule_task call's arguments, parts joined by " · ".
QString scheduleWords(const QJsonObject &arguments);

// Whether the panel offers always-allow, and the hint text of what it covers.
bool approvalOffersAlways(const PendingApproval &approval);
QString alwaysAllowHintText(const PendingApproval &approval);

}  // namespace qv
