/*
 * Turns a pending approval and its held calls into the strings and yes-or-no answers that a panel
 * shows. The title, the hint and the always-allow offer follow the approval's card when there is
 * one and are otherwise worked out from the pending calls. A call's reason starts from its reason
 * code and falls back on the approval's own fields. approvalCallKind sorts each call by tool name,
 * and that kind decides the label, the arguments line and whether detail is hidden, so these have
 * to change together. The functions keep no state between calls; they depend on their arguments
 * and the current language.
 */
#include "present/approval_texts.h"

#include "core/json_util.h"
#include "i18n/always_kinds.h"
#include "i18n/tr.h"

#include <QJsonArray>

namespace qv {

namespace {

// Membership here makes a call a file edit throughout: its kind, title, path, label and the
// separate handling of "content" all follow. A new editing tool has to be added here, and its path
// must arrive as "path" or "file_path".
const QStringList kFileEdits = {QStringLiteral("write_file"), QStringLiteral("apply_patch"),
                                QStringLiteral("edit_file")};

bool isFileEdit(const PendingCall &c) { return kFileEdits.contains(c.name); }

// Callers treat an empty result as "argument not given", which is how "command" falls back to
// "cmd" and "path" to "file_path".
QString argText(const PendingCall &c, const char *key)
{
    return json::textForm(c.arguments.value(QLatin1String(key)));
}

// The first count characters, without splitting a surrogate pair.
QString headOf(const QString &text, qsizetype count)
{
    if (text.size() <= count) return text;
    qsizetype n = count;
    // With count 60, a pair occupying units 59 and 60 would be cut in half, so the result is 59
    // units long.
    if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n);
}

// The Arabic letter mark, the two direction marks, the embeddings and overrides (U+202A to U+202E)
// and the isolates (U+2066 to U+2069). Left as they are, they could make a command or path read in
// another order than it runs.
bool isBidiControl(char16_t u)
{
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E)
           || (u >= 0x2066 && u <= 0x2069);
}

// Characters that draw nothing or break lines: shown as a code mark.
bool isHiddenCharacter(char16_t u)
{
    return (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029 || u == 0x200B || u == 0x2060 || u == 0xFEFF
           || u == 0x00AD || u == 0x180E || (u >= 0x2061 && u <= 0x2064);
}

// Four digits at least, padded with zeros: 0x00AD gives "⟦U+00AD⟧".
QString codeMark(char16_t u)
{
    return QStringLiteral("⟦U+") + QString::number(uint(u), 16).toUpper().rightJustified(4, u'0') + QStringLiteral("⟧");
}

// A value for the full view: visible controls, line breaks kept after their mark.
QString fullValue(const QString &value)
{
    // The single-line form is asked for on purpose: it turns a line feed into U+240A, which the
    // next step finds and follows with a real break. "a\nb" becomes "a␊", a new line, then "b", so
    // a break inside a value can be told from the start of the next argument.
    QString shown = visibleControls(value, true);
    shown.replace(QChar(char16_t(0x240A)), QStringLiteral("␊\n"));
    return shown;
}

// The outside text of a call: "outside your project folder: what" when it has an
// outside object, else empty.
QString outsideText(const PendingCall &c)
{
    if (!c.outside) return {};
    const QString what = alwaysKindText(*c.outside);
    // Empty also when the outside object has no text of its own; callers then use the reason
    // without it.
    if (what.isEmpty()) return {};
    return qv::tr(QStringLiteral("approval_reason_outside"), {{QStringLiteral("what"), what}});
}

// Adds the outside text after a dash, so a call held for one reason still tells that it reaches
// outside the project folder.
QString withOutside(const QString &reason, const PendingCall &c)
{
    const QString outside = outsideText(c);
    return outside.isEmpty() ? reason : reason + QStringLiteral(" — ") + outside;
}

// Shared by the cut and the full line, so that approvalCallHidesDetail can compare the two and
// find whether a value was shortened.
QString argumentsLine(const PendingCall &call, bool cut)
{
    if (approvalCallKind(call) != ApprovalCallKind::other) return {};
    // A command is already the row's label, so it gets no arguments line.
    if (!argText(call, "command").isEmpty() || !argText(call, "cmd").isEmpty()) return {};
    QStringList parts;
    const QJsonObject arguments = call.writtenArguments();
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        QString value = json::textForm(it.value());
        // The cut is made on the raw value, before controls become marks, so a mark is never cut
        // in two. A value of 61 characters shows 60 and "…"; one of 60 stays whole.
        if (cut && value.size() > 60) value = headOf(value, 60) + QStringLiteral("…");
        parts << visibleControls(it.key(), true) + QStringLiteral(": ") + visibleControls(value, true);
    }
    return parts.join(QStringLiteral("   "));
}

// A value of a known set replaced by its text (key prefix + value), else shown as given.
QString wordOf(const QString &raw, const QString &prefix, const QStringList &known)
{
    // Case and outer spaces don't matter for the match: " Daily " with prefix "sch_repeat_" looks
    // up "sch_repeat_daily". An unknown value comes back trimmed but in its own case, and with its
    // control characters, which the caller has to make visible.
    const QString v = raw.trimmed().toLower();
    if (known.contains(v)) return qv::tr(prefix + v);
    return raw.trimmed();
}

}  // namespace

QString approvalCallKey(const PendingCall &call) { return call.id ? *call.id : call.name; }

QString reviewChangesText(qint64 n) { return trPlural(QStringLiteral("approval_review_changes"), n); }

// Takes the card's title when there is a card, and doesn't look at the calls' names then. Without
// a card the order is: administrator, all plans, all file edits, and the plain title for
// everything else, including a mix of plans and edits.
QString approvalTitle(const PendingApproval &a)
{
    if (a.card) {
        const QString &t = a.card->title;
        if (t == u"admin") return qv::tr(QStringLiteral("approval_admin_title"));
        if (t == u"review_plan") return qv::tr(QStringLiteral("approval_review_plan"));
        if (t == u"schedule_task") return qv::tr(QStringLiteral("sch_new_task"));
        if (t == u"review_change") return qv::tr(QStringLiteral("approval_review_change"));
        // A card with no usable file count (below 1) falls back on the number of pending calls.
        if (t == u"review_changes") return reviewChangesText(a.card->files >= 1 ? a.card->files : a.pending.size());
        return qv::tr(QStringLiteral("approval_required"));
    }
    // One such call is enough to give the whole panel the administrator title, so this comes
    // before the tests on tool names. It tests that the field is present, not what it holds.
    for (const PendingCall &c : a.pending)
        if (c.privileged) return qv::tr(QStringLiteral("approval_admin_title"));
    // With no pending calls both flags below would stay true and the panel would be titled as a
    // plan.
    if (!a.pending.isEmpty()) {
        bool allPlans = true, allEdits = true;
        for (const PendingCall &c : a.pending) {
            allPlans = allPlans && c.name == u"present_plan";
            allEdits = allEdits && isFileEdit(c);
        }
        if (allPlans) return qv::tr(QStringLiteral("approval_review_plan"));
        if (allEdits)
            return a.pending.size() == 1 ? qv::tr(QStringLiteral("approval_review_change"))
                                         : reviewChangesText(a.pending.size());
    }
    return qv::tr(QStringLiteral("approval_required"));
}

// Follows the same precedence as approvalTitle: the card first, then any privileged call, then the
// approval as a whole.
QString approvalHint(const PendingApproval &a)
{
    if (a.card) {
        if (a.card->hint == u"admin") return qv::tr(QStringLiteral("approval_hint_every_mode"));
        if (a.card->hint == u"held") return qv::tr(QStringLiteral("approval_hint_held"));
        return qv::tr(QStringLiteral("approval_hint"));
    }
    for (const PendingCall &c : a.pending)
        if (c.privileged) return qv::tr(QStringLiteral("approval_hint_every_mode"));
    // This is the approval's own flag, separate from the field on each call tested above; set
    // without a privileged call, it means the held hint.
    if (a.privileged) return qv::tr(QStringLiteral("approval_hint_held"));
    return qv::tr(QStringLiteral("approval_hint"));
}

QString approvalShownHint(const PendingApproval &a)
{
    const QString hint = approvalHint(a);
    // Compares the translated texts, so both functions must keep using these keys for the plain
    // case. If only one of the two is plain, the hint stays.
    if (hint == qv::tr(QStringLiteral("approval_hint")) && approvalTitle(a) == qv::tr(QStringLiteral("approval_required")))
        return {};
    return hint;
}

QString sentenceCase(const QString &text)
{
    QString t = text.trimmed();
    if (t.isEmpty()) return t;
    // A first character outside the basic plane takes two units, and upper-casing has to see both
    // together.
    if (t.at(0).isHighSurrogate() && t.size() > 1) {
        const QString first = t.left(2).toUpper();
        return first + t.mid(2);
    }
    t[0] = t.at(0).toUpper();
    return t;
}

// The two kinds of "nothing" differ: nullopt sends approvalReason on to its local rule, while an
// empty string ends the search with no line. A new code must choose between them.
std::optional<QString> reasonFromCode(const PendingCall &c)
{
    if (!c.reasonCode) return std::nullopt;
    const QString &code = *c.reasonCode;
    if (code == u"outside") {
        const QString outside = outsideText(c);
        if (!outside.isEmpty()) return outside;
        // Without a known object the sentence is built with an empty "what" and loses its dangling
        // colon, either the ASCII or the full-width one: "outside: " becomes "outside". The loop
        // also trims any space left before the colon.
        QString bare = qv::tr(QStringLiteral("approval_reason_outside"), {{QStringLiteral("what"), QString()}});
        bare = bare.trimmed();
        while (bare.endsWith(u':') || bare.endsWith(u'：')) bare = bare.chopped(1).trimmed();
        return bare;
    }
    if (code == u"read_only")
        return withOutside(qv::tr(c.request && *c.request == u"question" ? QStringLiteral("approval_reason_question")
                                                                         : QStringLiteral("approval_reason_check")),
                           c);
    if (code == u"approval_hold") return withOutside(qv::tr(QStringLiteral("approval_reason_hold")), c);
    if (code == u"approval_hold_unverified")
        return withOutside(qv::tr(QStringLiteral("approval_reason_hold_unverified")), c);
    if (code == u"plan") return qv::tr(QStringLiteral("approval_reason_plan"));
    if (code == u"schedule") return qv::tr(QStringLiteral("approval_reason_schedule"));
    if (code == u"organization_ask") return qv::tr(QStringLiteral("approval_reason_org"));
    if (code == u"step_up") {
        // The pattern always has a word to show, but a missing or empty source selects a sentence
        // without a place for it.
        const QString pattern = c.pattern && !c.pattern->isEmpty() ? *c.pattern : QStringLiteral("undetermined");
        if (c.source && !c.source->isEmpty())
            return qv::tr(QStringLiteral("approval_reason_step_up"),
                          {{QStringLiteral("pattern"), pattern}, {QStringLiteral("source"), *c.source}});
        return qv::tr(QStringLiteral("approval_reason_step_up_no_source"), {{QStringLiteral("pattern"), pattern}});
    }
    // Empty rather than absent, so that no local reason is added for this code.
    if (code == u"privileged") return QString();
    return std::nullopt;
}

// The first rule that applies wins: the reason code, then, for a privileged approval only, the
// call's own reason, the step-up reason, and the read-only text when the approval carries no
// step-up reason.
QString approvalReason(const PendingApproval &a, const PendingCall &c)
{
    if (const auto r = reasonFromCode(c)) return sentenceCase(*r);
    if (!a.privileged) return {};
    if (c.reason) return sentenceCase(*c.reason);
    // Must stay ahead of the privileged test: a call that is both privileged and a step-up shows
    // the step-up reason, while one that is only privileged shows no line.
    if (c.stepUp && a.stepUpReason) return sentenceCase(*a.stepUpReason);
    if (c.privileged) return {};
    if (!a.stepUpReason) return qv::tr(QStringLiteral("approval_reason_read_only"));
    return sentenceCase(*a.stepUpReason);
}

bool approvalShowsAdminBadge(const PendingApproval &a, const PendingCall &c)
{
    // A single call needs no badge to tell it from others. The field's presence counts, whatever
    // its value.
    return a.pending.size() >= 2 && c.privileged.has_value();
}

ApprovalCallKind approvalCallKind(const PendingCall &c)
{
    if (isFileEdit(c)) return ApprovalCallKind::fileEdit;
    if (c.name == u"present_plan") return ApprovalCallKind::plan;
    if (c.name == u"schedule_task") return ApprovalCallKind::schedule;
    return ApprovalCallKind::other;
}

QString approvalCallPath(const PendingCall &c)
{
    if (!isFileEdit(c)) return {};
    const QString path = argText(c, "path");
    return path.isEmpty() ? argText(c, "file_path") : path;
}

QString approvalCallLabel(const PendingCall &c)
{
    switch (approvalCallKind(c)) {
    case ApprovalCallKind::plan: return qv::tr(QStringLiteral("approval_plan_label"));
    case ApprovalCallKind::schedule: return visibleControls(argText(c, "name"), true);
    case ApprovalCallKind::fileEdit: {
        const QString path = approvalCallPath(c);
        // Either separator may come last; with none, both searches give -1 and the whole path is
        // kept. For "src/a.cpp" the cut is 3 and the label ends in "a.cpp".
        const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
        return qv::tr(QStringLiteral("edit")) + QStringLiteral(" ") + visibleControls(path.mid(cut + 1), true);
    }
    case ApprovalCallKind::other: break;
    }
    // Keep this order in step with approvalCallHidesDetail, which has to know which of the two
    // keys the label shows.
    QString command = argText(c, "command");
    if (command.isEmpty()) command = argText(c, "cmd");
    if (!command.isEmpty()) return QStringLiteral("$ ") + visibleControls(command, true);
    return visibleControls(c.name, true);
}

QString approvalArgumentsLine(const PendingCall &c) { return argumentsLine(c, true); }
QString approvalArgumentsFull(const PendingCall &c) { return argumentsLine(c, false); }

// These two return the argument as it stands, as do approvalCallPath and approvalEditContent; a
// view that needs controls made visible has to pass the text through visibleControls.
QString approvalPlanText(const PendingCall &c) { return argText(c, "plan"); }
QString approvalRequestText(const PendingCall &c) { return argText(c, "request"); }

QString approvalEditContent(const PendingCall &c)
{
    const QJsonValue v = c.arguments.value(QLatin1String("content"));
    // Only a JSON string counts. Content of another type is listed by approvalCallFullText
    // instead.
    if (!isFileEdit(c) || !v.isString()) return {};
    return headOf(v.toString(), 8000);
}

// Works unit by unit; ordinary characters, surrogates included, pass through unchanged. An escape
// character (0x1B) becomes U+241B, and in single-line mode a tab becomes U+2409.
QString visibleControls(const QString &text, bool singleLine)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        // Has to come before the range test below, which would turn these two into symbols as
        // well.
        if ((u == u'\n' || u == u'\t') && !singleLine) out += ch;
        else if (u < 0x20) out += QChar(char16_t(0x2400 + u));
        else if (u == 0x7F) out += QChar(char16_t(0x2421));
        else if (isBidiControl(u) || isHiddenCharacter(u)) out += codeMark(u);
        else out += ch;
    }
    return out;
}

QString approvalCallFullText(const PendingCall &c)
{
    QStringList lines{visibleControls(c.name, true)};
    const bool edit = isFileEdit(c);
    const QJsonObject arguments = c.writtenArguments();
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        // The same string test as in approvalEditContent, so content is either in its own view or
        // in this list.
        if (edit && it.key() == u"content" && it.value().isString()) continue;
        lines << visibleControls(it.key(), true) + QStringLiteral(": ") + fullValue(json::textForm(it.value()));
    }
    return lines.join(u'\n');
}

QString approvalCallCopyText(const PendingCall &c)
{
    QString text = approvalCallFullText(c);
    const QJsonValue content = c.arguments.value(QLatin1String("content"));
    // The content is added raw and uncut, without the 8,000 character limit of the view and
    // without marks, so that a paste gives the real text.
    if (isFileEdit(c) && content.isString()) text += QStringLiteral("\ncontent:\n") + content.toString();
    return text;
}

// Compares the argument keys with what the row shows for this kind. A change to the label or the
// arguments line needs a matching change here, or a row may lose its way to the full text.
bool approvalCallHidesDetail(const PendingCall &c)
{
    const QStringList keys = c.arguments.keys();
    auto onlyKeys = [&](const QStringList &shown) {
        for (const QString &k : keys)
            if (!shown.contains(k)) return false;
        return true;
    };
    switch (approvalCallKind(c)) {
    case ApprovalCallKind::plan: return !onlyKeys({QStringLiteral("plan")});
    // The label shows the name alone, without its key, and any argument at all counts as hidden
    // detail.
    case ApprovalCallKind::schedule: return !keys.isEmpty();
    case ApprovalCallKind::fileEdit: {
        const QString path = approvalCallPath(c);
        // The label gives only the file name, so any separator in the path means a folder was left
        // out.
        const bool dirs = path.contains(u'/') || path.contains(u'\\');
        return dirs || !approvalEditContent(c).isEmpty()
               || !onlyKeys({argText(c, "path").isEmpty() ? QStringLiteral("file_path") : QStringLiteral("path")});
    }
    case ApprovalCallKind::other: break;
    }
    const QString commandKey = !argText(c, "command").isEmpty() ? QStringLiteral("command")
                               : !argText(c, "cmd").isEmpty()   ? QStringLiteral("cmd")
                                                                : QString();
    // A command row shows nothing but the command: "command" alone hides nothing, while "command"
    // with "timeout" does.
    if (!commandKey.isEmpty()) return !onlyKeys({commandKey});
    return approvalArgumentsLine(c) != approvalArgumentsFull(c);
}

// Builds the parts in a fixed order: repetition, when, and what the task may do. Weekly with days
// "Monday" and "fri" and nothing else gives the words for weekly, for mon and fri joined by a
// comma, for morning and for read_only.
QString scheduleWords(const QJsonObject &args)
{
    auto text = [&](const char *key) { return json::textForm(args.value(QLatin1String(key))); };
    QStringList parts;
    const QString repeatRaw = text("repeat");
    const QString repeat = repeatRaw.trimmed().toLower();
    parts << wordOf(repeatRaw, QStringLiteral("sch_repeat_"),
                    {QStringLiteral("once"), QStringLiteral("daily"), QStringLiteral("weekly"),
                     QStringLiteral("monthly"), QStringLiteral("monitoring")});
    // Neither a single run nor monitoring reaches the time part below: the first has its time in
    // "at", the second repeats by hours.
    if (repeat == u"once") {
        QString at = text("at");
        const qsizetype t = at.indexOf(u'T');
        if (t >= 0) at[t] = u' ';
        parts << at;
    } else if (repeat == u"monitoring") {
        parts << qv::tr(QStringLiteral("sch_check_every")) + u' ' + text("every_hours").trimmed() + u' '
                     + qv::tr(QStringLiteral("sch_hours"));
    } else {
        const QJsonValue days = args.value(QLatin1String("days"));
        if (repeat == u"weekly" && days.isArray()) {
            QStringList names;
            for (const QJsonValue &d : days.toArray()) {
                QString day = json::textForm(d).trimmed();
                // Full day names are accepted through their first three letters: "Monday" becomes
                // "Mon" and matches "mon".
                if (day.size() > 3) day = day.left(3);
                const QString word = wordOf(day, QStringLiteral("sch_day_"),
                                            {QStringLiteral("mon"), QStringLiteral("tue"), QStringLiteral("wed"),
                                             QStringLiteral("thu"), QStringLiteral("fri"), QStringLiteral("sat"),
                                             QStringLiteral("sun")});
                if (!word.isEmpty()) names << word;
            }
            parts << names.join(QStringLiteral(", "));
        } else if (repeat == u"monthly") {
            parts << qv::tr(QStringLiteral("sch_card_day"), {{QStringLiteral("n"), text("day_of_month").trimmed()}});
        }
        // An absent time counts as morning, but one that is given and unknown, such as "07:30", is
        // shown as written.
        const QString time = args.contains(QLatin1String("time")) ? text("time") : QStringLiteral("morning");
        parts << wordOf(time, QStringLiteral("sch_time_"),
                        {QStringLiteral("morning"), QStringLiteral("afternoon"), QStringLiteral("evening"),
                         QStringLiteral("night")});
    }
    const QString may = args.contains(QLatin1String("may")) ? text("may") : QStringLiteral("read_only");
    parts << wordOf(may, QStringLiteral("sch_class_"),
                    {QStringLiteral("read_only"), QStringLiteral("internal_write"), QStringLiteral("external_send")});
    QStringList kept;
    // Blank parts are dropped so that no separator stands alone. Unknown values arrive here as
    // given, so this is where their controls are made visible.
    for (const QString &p : parts)
        if (!p.trimmed().isEmpty()) kept << visibleControls(p.trimmed(), true);
    return kept.join(QStringLiteral(" · "));
}

bool approvalOffersAlways(const PendingApproval &a)
{
    // A card's permission alone is not enough: there must be a pending call for it to cover.
    if (a.card) return a.card->allowAlways && !a.pending.isEmpty();
    return a.localRuleOffersAlways();
}

// For each call the structured kinds win over the ready-made label. Equal texts are listed once,
// in the order of the calls.
QString alwaysAllowHintText(const PendingApproval &a)
{
    QStringList texts;
    for (const PendingCall &c : a.pending) {
        QString t;
        if (!c.alwaysKinds.isEmpty()) {
            QJsonArray kinds;
            for (const QJsonObject &k : c.alwaysKinds) kinds.append(k);
            t = alwaysKindsText(kinds);
        } else if (c.alwaysLabel) {
            t = *c.alwaysLabel;
        }
        if (!t.isEmpty() && !texts.contains(t)) texts << t;
    }
    return texts.join(QStringLiteral("; "));
}

}  // namespace qv
