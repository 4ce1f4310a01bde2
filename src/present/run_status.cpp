/*
 * Turns a run's event list into the words and numbers shown while it works: a label, a peek, the
 * tail of the streaming answer, step counts and times. The status line is computed afresh from the
 * events on each call, while RunTally keeps running totals for a log that grows. The footer part
 * is a small state machine: footerTick takes the old state and returns a new one with a flag to
 * send a probe, footerProbeAnswered folds the result in, and footerNote words it. The caller must
 * carry the returned state into the next call, since nothing is kept here.
 */
#include "present/run_status.h"

#include "core/followups.h"
#include "core/json_util.h"
#include "core/model_wait.h"
#include "core/text_cut.h"
#include "i18n/tr.h"
#include "present/run_cards.h"

#include <QtMath>

namespace qv {

namespace {

const QString kEllipsis = QStringLiteral("…");
const QString kDot = QStringLiteral(" · ");

// The trace entry's "tool" as text and trimmed (null and absent read as empty).
QString traceTool(const QJsonObject &entry)
{
    const QJsonValue v = entry.value(QStringLiteral("tool"));
    if (v.isNull() || v.isUndefined()) return {};
    return json::textForm(v).trimmed();
}

// Applies to trace entries the exclusions that stepCalls applies to events, so that resumedSteps
// subtracts like from like.
bool isStepTool(const QString &tool)
{
    return !tool.isEmpty() && tool != QLatin1String("ask_user") && tool != QLatin1String("update_plan");
}

}  // namespace

// "fs.read_file" becomes "fs · read file".
QString prettyToolName(const QString &tool)
{
    QString s = tool;
    s.replace(QLatin1Char('_'), QLatin1Char(' '));
    s.replace(QLatin1Char('.'), kDot);
    return s;
}

QString labelFor(const LoopEvent &event)
{
    switch (event.kind()) {
    case LoopKind::think: return tr(QStringLiteral("thinking"));
    case LoopKind::subagent: {
        const QString name = event.subagentName();
        if (name.isEmpty()) return tr(QStringLiteral("working"));
        QString label = QStringLiteral("🔹 ") + name;
        const QString inner = event.innerKind();
        if (!inner.isEmpty()) label += kDot + inner;
        return label;
    }
    case LoopKind::say: {
        const QString text = event.text().trimmed();
        if (text.isEmpty()) return tr(QStringLiteral("working"));
        // The cut is made on the trimmed text and the ellipsis comes on top of the 120 units.
        if (text.size() > 120) return headCut(text, 120) + kEllipsis;
        return text;
    }
    case LoopKind::action: {
        const auto tool = event.toolName();
        if (!tool) return tr(QStringLiteral("using_a_tool"));
        return tr(QStringLiteral("using_tool")) + QLatin1Char(' ') + prettyToolName(*tool);
    }
    case LoopKind::observe: return tr(QStringLiteral("reading_result"));
    case LoopKind::recall: return tr(QStringLiteral("recalling_memory"));
    case LoopKind::critique: return tr(QStringLiteral("reviewing_answer"));
    case LoopKind::policyDenied: return tr(QStringLiteral("policy_check"));
    case LoopKind::breakglassDenied: return tr(QStringLiteral("breakglass_refused"));
    case LoopKind::secretBlocked: return tr(QStringLiteral("secret_blocked"));
    case LoopKind::egressDenied: return tr(QStringLiteral("egress_blocked"));
    case LoopKind::approvalRequired: return tr(QStringLiteral("waiting_for_approval"));
    case LoopKind::notice: return tr(QStringLiteral("notice"));
    case LoopKind::mentor: return tr(QStringLiteral("consulting_mentor"));
    case LoopKind::followup: return tr(QStringLiteral("think_took_your_message"));
    case LoopKind::question: return tr(QStringLiteral("question_waiting"));
    case LoopKind::modelBusy: return tr(QStringLiteral("model_busy_waiting"));
    case LoopKind::finalAnswer: return tr(QStringLiteral("done"));
    case LoopKind::error: return tr(QStringLiteral("error"));
    // These kinds have no wording of their own and share the general "working" label after the
    // switch. Without a default case, the compiler can warn when a new kind is not listed.
    case LoopKind::token:
    case LoopKind::phase:
    case LoopKind::sovereignty:
    case LoopKind::approvalGiven:
    case LoopKind::message: break;
    }
    return tr(QStringLiteral("working"));
}

QString statusPeek(const QString &text)
{
    // Leading blanks go before the cut; otherwise a text opening with 400 newlines would spend the
    // whole allowance on them and give an empty peek.
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) ++start;
    QString s = text.mid(start);
    if (s.size() > 400) s = headCut(s, 400);
    return s.simplified();
}

QString liveAnswerTail(const QList<LoopEvent> &events)
{
    qsizetype from = 0;
    // Searching backwards finds the latest final answer; with none, from stays 0 and the whole
    // list is read.
    for (qsizetype i = events.size() - 1; i >= 0; --i) {
        if (events.at(i).kind() == LoopKind::finalAnswer) {
            from = i + 1;
            break;
        }
    }
    QString buffer;
    for (qsizetype i = from; i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        // Text before a phase, say or action event is dropped: token "a", action, token "b" leaves
        // "b". Other kinds, such as an observation, leave the gathered text in place.
        switch (e.kind()) {
        case LoopKind::phase:
        case LoopKind::say:
        case LoopKind::action: buffer.clear(); break;
        case LoopKind::token: {
            const QString t = e.text();
            if (!t.isEmpty()) buffer += t;
            break;
        }
        default: break;
        }
    }
    const QString s = buffer.simplified();
    if (s.size() > 320) return kEllipsis + tailCut(s, 320);
    return s;
}

int eventSteps(const LoopEvent &e)
{
    // A sub-agent's action carries its calls one level deeper, under "payload", in the same form
    // as a direct action's data.
    if (e.kind() == LoopKind::action) return stepCalls(e.data());
    if (e.kind() == LoopKind::subagent && e.innerKind() == QLatin1String("action"))
        return stepCalls(e.data().toObject().value(QStringLiteral("payload")));
    return 0;
}

int runSteps(const QList<LoopEvent> &events)
{
    int n = 0;
    for (const LoopEvent &e : events) n += eventSteps(e);
    return n;
}

void RunTally::update(const EventLog &events)
{
    // When the log does not continue what was read, the totals must be dropped together with the
    // cursor, or the reread events would be added to the old sums.
    if (!m_read.carriesOn(events)) {
        m_read.reset();
        m_steps = 0;
        m_taken.clear();
    }
    for (qsizetype i = m_read.count(); i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        m_steps += eventSteps(e);
        if (const auto f = followupOf(e)) {
            const QString text = f->text.trimmed();
            if (!text.isEmpty()) m_taken << text;
        }
    }
    // Moves the cursor past the events just counted. It must come after the loop, which starts at
    // the cursor's count and would otherwise find nothing new.
    m_read.readAll(events);
}

int resumedSteps(const QList<QJsonObject> &trace, const QList<LoopEvent> &events)
{
    int inTrace = 0;
    for (const QJsonObject &entry : trace)
        if (isStepTool(traceTool(entry))) ++inTrace;
    // Five step entries in the trace with three drawn calls give 2; three entries with four drawn
    // calls give 0. drawnCalls leaves out sub-agent calls, unlike runSteps.
    const int d = inTrace - drawnCalls(events);
    return d < 1 ? 0 : d;
}

bool roundUsedTool(const QList<QJsonObject> &trace, qint64 cursor)
{
    // A cursor at or past the end of the trace gives false. Unlike in the step counts,
    // "update_plan" counts as a tool here.
    for (qint64 i = qMax<qint64>(cursor, 0); i < trace.size(); ++i) {
        const QString tool = traceTool(trace.at(qsizetype(i)));
        if (!tool.isEmpty() && tool != QLatin1String("ask_user")) return true;
    }
    return false;
}

qint64 elapsedSeconds(qint64 startMs, qint64 nowMs)
{
    const qint64 d = nowMs - startMs;
    // Part seconds are dropped, so 1999 ms is 1. A start later than now gives 0 instead of a
    // negative time.
    return d <= 0 ? 0 : d / 1000;
}

QString stepsText(int steps)
{
    if (steps <= 0) return {};
    return tr(steps == 1 ? QStringLiteral("step_one") : QStringLiteral("step_other"), {{QStringLiteral("steps"), steps}});
}

QString statusFigures(int steps, qint64 elapsedSec)
{
    const QString time = QString::number(elapsedSec) + QLatin1Char('s');
    const QString s = stepsText(steps);
    return s.isEmpty() ? time : s + kDot + time;
}

QString footerTime(qint64 elapsedSec)
{
    if (elapsedSec < 60) return QString::number(elapsedSec) + QLatin1Char('s');
    // Seconds are padded to two digits, so 65 reads "1m 05s". There is no hour unit: 3600 reads
    // "60m 00s".
    return QStringLiteral("%1m %2s").arg(elapsedSec / 60).arg(elapsedSec % 60, 2, 10, QLatin1Char('0'));
}

QString footerFigures(int steps, qint64 elapsedSec)
{
    const QString time = footerTime(elapsedSec);
    const QString s = stepsText(steps);
    return s.isEmpty() ? time : s + kDot + time;
}

QString statusLabel(const QList<LoopEvent> &events, bool modelBusy)
{
    // A busy model outranks whatever the last event says.
    if (modelBusy) return tr(QStringLiteral("model_busy_waiting"));
    if (events.isEmpty()) return tr(QStringLiteral("thinking")) + kEllipsis;
    return labelFor(events.last()) + kEllipsis;
}

bool answerStreaming(const QList<LoopEvent> &events)
{
    if (events.isEmpty()) return false;
    const LoopKind k = events.last().kind();
    return k == LoopKind::token || k == LoopKind::phase;
}

StatusLineText statusLineText(const QList<LoopEvent> &events, bool modelBusy, int extraSteps, qint64 elapsedSec)
{
    StatusLineText t;
    t.label = statusLabel(events, modelBusy);
    t.tail = liveAnswerTail(events);
    // The peek is left out only while a non-empty tail is streaming. If an observation follows
    // some tokens, both appear: the tail keeps the tokens and the peek shows the observation's
    // text.
    if (t.tail.isEmpty() || !answerStreaming(events)) t.peek = events.isEmpty() ? QString() : statusPeek(events.last().text());
    t.figures = statusFigures(runSteps(events) + extraSteps, elapsedSec);
    return t;
}

// --- the live footer's quiet clock -----------------------------------------------

FooterState FooterState::fresh(qint64 nowMs)
{
    // The clock must start at nowMs: with the default 0, the quiet time would be measured from the
    // clock's origin and could pass the probe limit at once. The count stays unset so that the
    // first tick can adopt it.
    FooterState s;
    s.lastActivityMs = nowMs;
    return s;
}

qint64 FooterState::quietSeconds(qint64 nowMs) const { return elapsedSeconds(lastActivityMs, nowMs); }

FooterTick footerTick(const FooterState &state, const FooterInputs &inputs, qint64 nowMs)
{
    // s refers to the copy inside the returned tick, so the caller's state is not changed.
    FooterTick t{state, false};
    FooterState &s = t.state;
    // The first tick only takes over the count; events already there are no new activity. Later
    // any difference restarts the clock, a shrunken list included.
    if (!s.count) {
        s.count = inputs.eventCount;
    } else if (*s.count != inputs.eventCount) {
        s.count = inputs.eventCount;
        s.lastActivityMs = nowMs;
    }
    if (inputs.clientToolsRunning) s.lastActivityMs = nowMs;
    if (inputs.modelBusy) s.lastActivityMs = nowMs;

    // Must follow the activity checks above, so that activity seen in this tick ends the quiet
    // spell at once and clears what its probes had found.
    if (s.quietSeconds(nowMs) < kQuietProbeAfterSec) {
        s.nextProbeMs.reset();
        s.answer.reset();
        s.probed = false;
        s.probeFailed = false;
    } else if (!s.nextProbeMs) {
        // With the last activity at 0 and a tick at 120000 ms, the first probe goes out now and
        // the next is due at 135000.
        t.probeNow = true;
        s.nextProbeMs = nowMs + kProbeEveryMs;
    } else if (nowMs >= *s.nextProbeMs) {
        // The periodic probe: every 15 s from the first one, whatever became of the last.
        t.probeNow = true;
        while (*s.nextProbeMs <= nowMs) *s.nextProbeMs += kProbeEveryMs;
    }
    return t;
}

FooterState footerProbeAnswered(const FooterState &state, const std::optional<QJsonObject> &answer)
{
    FooterState s = state;
    // A failed probe also wipes the earlier answer, so the note does not rest on an outdated one.
    // A result arriving after activity resumed is cleared by the next tick below the quiet limit.
    s.answer = answer;
    s.probed = true;
    s.probeFailed = !answer.has_value();
    return s;
}

QString FooterNote::text() const
{
    // Tests presence, not value, so an n of 0 is still filled in.
    if (n) return tr(key, {{QStringLiteral("n"), *n}});
    return tr(key);
}

std::optional<FooterNote> footerNote(const FooterState &state, qint64 nowMs)
{
    const qint64 quiet = state.quietSeconds(nowMs);
    if (quiet < kQuietProbeAfterSec) return std::nullopt;
    std::optional<QJsonValue> answer;
    if (state.answer) answer = QJsonValue(*state.answer);
    const ActivityView view = activityView(answer);

    FooterNote note;
    note.processing = view.processing;
    // The warning look needs an answer that reports no processing; a pending or failed probe stays
    // neutral.
    note.look = (state.answer && !view.processing) ? NoteLook::warning : NoteLook::neutral;
    note.icon = view.processing ? NoteIcon::mind : NoteIcon::clock;
    // Whole minutes, so 179 s gives 2, which is also the smallest value past the limit above.
    const qint64 minutes = quiet / 60;
    // The order matters: the second branch takes the case without a token count, so the third can
    // read it. probeFailed comes before probed because a failed probe sets both and would
    // otherwise read as no activity.
    if (view.processing && view.othersBusy) {
        note.key = QStringLiteral("think_working_shared");
    } else if (view.processing && !view.promptTokens) {
        note.key = QStringLiteral("think_working_no_events");
    } else if (view.processing) {
        note.key = QStringLiteral("think_working_long_prompt");
        // Thousands of tokens, rounded to the nearest: 12600 gives 13.
        note.n = qRound64(double(*view.promptTokens) / 1000.0);
    } else if (state.probeFailed) {
        note.key = QStringLiteral("think_activity_unknown");
        note.n = minutes;
    } else if (state.probed) {
        note.key = QStringLiteral("think_no_activity");
        note.n = minutes;
    } else {
        note.key = QStringLiteral("think_activity_checking");
        note.n = minutes;
    }
    return note;
}

}  // namespace qv
