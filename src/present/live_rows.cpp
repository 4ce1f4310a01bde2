/*
 * Turns the events of a turn into the rows of its live trace. LiveRowsBuilder::update passes the
 * events it has not read yet, in order, to State::readEvent, which sorts them into fixed rows,
 * answer parts, sub-agent lanes and tool cards; makeRows then merges these four lists by event
 * index. Rows that no appended event can change settle and are kept, so a long turn costs only the
 * rows behind them. A log that does not carry on from what was read, or a final answer that
 * removes settled answers, makes the rows start over. buildRows runs the same builder once over a
 * whole list, while liveAnswerParts and userChoices read the events on their own.
 */
#include "present/live_rows.h"

#include "core/json_util.h"
#include "core/text_cut.h"
#include "i18n/always_kinds.h"
#include "i18n/tr.h"
#include "present/markdown_blocks.h"

#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace qv {

// Rounds to the nearest second first, then picks the form, so 59499 gives "59s" and 59500 gives
// "1:00". There is no hour part: 3600000 gives "60:00".
QString fmtDur(qint64 ms)
{
    const qint64 s = (ms + 500) / 1000;
    if (s < 60) return QString::number(s) + u's';
    return QString::number(s / 60) + u':' + QString::number(s % 60).rightJustified(2, u'0');
}

// Thoughts that differ only in case or white space get the same identity, so "Check  the file" and
// "check the file" count as one.
QString thoughtIdentity(const QString &text) { return text.toLower().simplified(); }

// Reads the answer parts from the whole list in one pass. State::answerEvent keeps the same rules
// one event at a time, so a change to what opens, closes or drops a part has to be made in both.
QList<LiveAnswerPart> liveAnswerParts(const QList<LoopEvent> &events)
{
    int from = 0;
    // Only what follows the last final answer counts; the text streamed before it is no longer
    // part of the live answer.
    for (int i = 0; i < events.size(); ++i)
        if (events.at(i).kind() == LoopKind::finalAnswer) from = i + 1;
    QList<LiveAnswerPart> parts;
    QString buffer;
    int start = -1;
    bool image = false;
    // Closes the part read so far. A blank buffer gives no part, but buffer and start are cleared
    // all the same, so the next token begins a new part.
    auto flush = [&] {
        if (!buffer.trimmed().isEmpty() && start >= 0) {
            LiveAnswerPart p;
            p.start = start;
            p.imageDescription = image;
            const qsizetype nl = buffer.lastIndexOf(u'\n');
            // The last line may still grow, so it is kept apart: "a\nb\nc" gives settled "a\nb"
            // and tail "c", and the line break between them is in neither. A buffer that ends in a
            // line break has an empty tail.
            p.settled = nl < 0 ? QString() : buffer.left(nl);
            p.tail = nl < 0 ? buffer : buffer.mid(nl + 1);
            parts << p;
        }
        buffer.clear();
        start = -1;
    };
    for (int i = from; i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        switch (e.kind()) {
        case LoopKind::phase: {
            // Flushed before image is set, since the text so far belongs to the phase that is
            // ending.
            flush();
            const QJsonValue d = e.data();
            const QString name = d.isObject() ? d.toObject().value(QLatin1String("name")).toString()
                                              : d.toString();
            image = name == u"image_description";
            break;
        }
        case LoopKind::say:
        case LoopKind::action:
            // The text streamed before a say or an action is dropped, not flushed. image stays as
            // it is, because the phase has not changed.
            buffer.clear();
            start = -1;
            break;
        case LoopKind::token: {
            if (start < 0) start = i;
            buffer += e.text();
            break;
        }
        default: break;
        }
    }
    // The part still streaming has no phase event behind it to close it.
    flush();
    return parts;
}

// --- rows ------------------------------------------------------------------

QString livePhaseKey(LivePhase phase)
{
    switch (phase) {
    case LivePhase::recall: return QStringLiteral("phase_recall");
    case LivePhase::reasoning: return QStringLiteral("phase_reasoning");
    case LivePhase::working: return QStringLiteral("phase_working");
    case LivePhase::review: return QStringLiteral("phase_review");
    case LivePhase::security: return QStringLiteral("phase_security");
    case LivePhase::imageDescription: return QStringLiteral("phase_imageDescription");
    case LivePhase::answer: return QStringLiteral("phase_answer");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new phase is not handled.
    return QString();
}

// Only the answer's colour depends on dark; recall and image description share one colour.
quint32 livePhaseRgb(LivePhase phase, bool dark)
{
    switch (phase) {
    case LivePhase::recall: return 0xA78BFA;
    case LivePhase::reasoning: return 0x38BDF8;
    case LivePhase::working: return 0xFBBF24;
    case LivePhase::review: return 0xF472B6;
    case LivePhase::security: return 0xFB7185;
    case LivePhase::imageDescription: return 0xA78BFA;
    case LivePhase::answer: return dark ? 0x3B82F6 : 0x2563EB;
    }
    return 0;
}

// The tag is hashed too, because a card and a marker of the same event can agree in both numbers
// and differ only there.
size_t qHash(const LiveRowKey &key, size_t seed)
{
    return qHashMulti(seed, key.tag, key.a, key.b);
}

// Makes one space of each run of white space, line breaks included. Unlike QString::simplified it
// does not trim: "  a \n b" gives " a b".
QString collapseSpaces(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool inSpace = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!inSpace) out += u' ';
            inSpace = true;
        } else {
            out += c;
            inSpace = false;
        }
    }
    return out;
}

namespace {

// Data that is not a map reads as an empty one, so callers can look up keys without checking first
// and get the same result as for a missing key.
QJsonObject dataObject(const LoopEvent &e)
{
    return e.data().isObject() ? e.data().toObject() : QJsonObject();
}

// The string under key when the data is a map and the value is a string, else "".
QString dataString(const LoopEvent &e, const QString &key)
{
    return json::str(dataObject(e), key);
}

// Two tools are shown by a translated phrase instead of their tool name; the others keep the name
// the call gives.
QString approvalName(const QJsonObject &call)
{
    const QString name = json::anyText(call, QStringLiteral("name"));
    if (name == u"present_plan") return qv::tr(QStringLiteral("loop_the_plan"));
    if (name == u"schedule_task") return qv::tr(QStringLiteral("loop_the_scheduled_task"));
    return name;
}

// The short text behind a sub-agent's kind. An action lists its tool names, with "tool" for a call
// that has none, so a call named "read" and a nameless one give "read, tool". A payload of a form
// not handled here gives an empty string, and the line then shows the kind alone.
QString subagentPayloadText(const QString &kind, const QJsonValue &payload)
{
    if (kind == u"action" && payload.isArray()) {
        QStringList names;
        for (const QJsonValue &call : payload.toArray()) {
            const QJsonValue n = call.isObject() ? call.toObject().value(QStringLiteral("name")) : QJsonValue();
            names << (n.isString() ? n.toString() : QStringLiteral("tool"));
        }
        return names.join(QStringLiteral(", "));
    }
    if (kind == u"observe" && payload.isObject()) {
        const QJsonValue tool = payload.toObject().value(QStringLiteral("tool"));
        if (tool.isString()) return QStringLiteral("↳ ") + tool.toString();
    }
    if (payload.isString()) return payload.toString();
    return QString();
}

// The text a sub-agent is streaming. first is the index of its first token event and stays the
// same while the text grows, so the lane's row keeps its place and its key.
struct SubLane {
    int first = 0;
    QString name;
    QString text;
};

// A closed block of the answer with its own direction and its marked form, made
// again only when the direction it takes from the whole answer changes.
struct MarkedBlock {
    // The block's text without marks, kept so that the marked form can be made again from it in
    // another direction.
    QString block;
    TextDirection own;
    bool made = false;
    LiveAnswerBlock shown;
};

// The answer streaming in since the last phase (or say, action or final answer).
struct AnswerPart {
    int start = -1;  // index of its first token event
    bool image = false;
    QString buffer;
    bool anyText = false;  // the buffer holds a character other than white space
    qsizetype readTo = 0;  // the buffer's lines before this were read into the blocks
    MarkdownBlockReader reader;  // the settled lines, read as they settle
    QList<MarkedBlock> marked;

    // start is set by the first token only, even a blank one. anyText never goes back to false, so
    // once it is set later tokens are not searched.
    void append(int i, const QString &text)
    {
        if (start < 0) start = i;
        buffer += text;
        if (!anyText) anyText = std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    }

    // Makes the row from the buffer as it stands. It also moves the reader on, so each settled
    // line is read once however often the row is made again.
    LiveRow row()
    {
        const qsizetype nl = buffer.lastIndexOf(u'\n');
        // Reads the complete lines not read yet. For "a\nb\nc" it reads "a" and "b" and leaves
        // readTo at 4, the start of the tail; without a line break nl is -1 and nothing is read.
        while (readTo <= nl) {
            const qsizetype end = buffer.indexOf(u'\n', readTo);
            reader.readLine(buffer.mid(readTo, end - readTo));
            readTo = end + 1;
        }
        const QString tail = nl < 0 ? buffer : buffer.mid(nl + 1);
        LiveRow row;
        row.index = start;
        row.phase = image ? LivePhase::imageDescription : LivePhase::answer;
        row.kind = LiveRowKind::answer;
        row.key = LiveRowKey{QStringLiteral("answer"), start, -1};
        // The settled lines, a line break and the tail: the buffer itself.
        row.direction = answerDirection(nl < 0 ? u'\n' + buffer : buffer);
        if (reader.anyText()) {
            // Closed blocks are only ever added, so marked runs parallel to them and each block's
            // own direction is worked out once.
            while (marked.size() < reader.closed().size()) {
                const QString &block = reader.closed().at(marked.size());
                marked << MarkedBlock{block, answerDirection(block), false, {}};
            }
            for (MarkedBlock &m : marked) {
                // A block without a direction of its own follows the whole answer, whose direction
                // can change as text arrives; only such a block has to be marked again.
                const TextDirection d = m.own ? m.own : row.direction;
                if (!m.made || m.shown.direction != d) {
                    m.shown = LiveAnswerBlock{withDirectionMarks(m.block, d), d};
                    m.made = true;
                }
                row.blocks << m.shown;
            }
            // The block still open can grow with the next line, so it is marked afresh each time
            // and not stored in marked.
            if (!reader.openLines().isEmpty()) {
                const QString block = reader.openLines().join(QLatin1Char('\n'));
                const TextDirection own = answerDirection(block);
                const TextDirection d = own ? own : row.direction;
                row.blocks << LiveAnswerBlock{withDirectionMarks(block, d), d};
            }
        }
        const TextDirection tailOwn = answerDirection(tail);
        row.tailDirection = tailOwn ? tailOwn : row.direction;
        // The tail is shown as typed (backticks and all) until its block settles;
        // its code spans get the same marks as in a settled block, or a right-to-left
        // line shows `--jobs` as "jobs--".
        row.tail = withDirectionMarks(tail, row.tailDirection);
        // Directions go in as numbers, with -1 for none, so that a change of direction shows in
        // value even when the text is the same.
        row.value << QString::number(row.direction ? int(*row.direction) : -1)
                  << QString::number(row.tailDirection ? int(*row.tailDirection) : -1) << row.tail;
        for (const LiveAnswerBlock &b : std::as_const(row.blocks)) row.value << b.markdown;
        return row;
    }
};

}  // namespace

// Everything the builder remembers between updates. The source lists only grow or are cleared by
// event rules, while rows is a merge of them whose first part is kept.
struct LiveRowsBuilder::State {
    EventCursor read;  // how far the events were read
    // How often the rows were begun anew. LiveRowsBuilder::reset carries it over into the new
    // State, so it never falls back.
    int startsOver = 0;

    // Rows of single events (security markers included), in event order: never changed.
    QList<LiveRow> fixed;
    // Identities of the thoughts already drawn. They count for the whole turn, so a repeated
    // thought is dropped even when other events came between.
    QSet<QString> thoughts;
    // Sub-agents still streaming.
    QHash<QString, SubLane> lanes;
    // The lane keys by first token, since a QHash has no order of its own. makeRows needs the
    // lanes in rising index order; a lane that ends and starts again goes to the back with its new
    // index.
    QStringList laneOrder;
    // Tool cards, and each card's number among the cards of its step.
    CardTrail trail;
    // Runs parallel to the trail's cards and forms part of a card's key, which tells apart several
    // cards of one step.
    QList<int> cardNumbers;
    // The answer: parts closed by a phase since the last final answer, and the
    // part streaming in.
    QList<LiveRow> closedAnswers;
    // Its start is -1 until a token arrives.
    AnswerPart open;
    bool image = false;

    // The rows, the first `settled` of them made for good from the first fixedDone
    // fixed rows, answersDone closed answers and cardsDone cards.
    QList<LiveRow> rows;
    // Settled rows are always the front of rows. The three Done counts below say how much of each
    // source list is in them, and must change together with settled.
    int settled = 0;
    int fixedDone = 0;
    int answersDone = 0;
    int cardsDone = 0;
    // Rows made by the last update, settled ones among them; 0 when it brought no new event.
    int made = 0;

    // Drops the merged rows but none of the lists they come from, so the next makeRows builds
    // everything again from the start.
    void restartRows()
    {
        rows.clear();
        settled = fixedDone = answersDone = cardsDone = 0;
        ++startsOver;
    }

    // Appends a fixed row and returns it for the caller to complete. The reference points into
    // fixed and holds only until the next row is appended.
    LiveRow &add(int index, LivePhase phase, LiveRowKind kind, const QString &tag, QString text)
    {
        LiveRow row;
        row.index = index;
        row.phase = phase;
        row.kind = kind;
        row.text = std::move(text);
        row.key = LiveRowKey{tag, index, -1};
        fixed << row;
        return fixed.last();
    }

    // One event can matter to several of these, each of which picks out what it handles. eventRow
    // runs before markerEvent, so an event's own row stands before its security marker in fixed.
    void readEvent(int i, const LoopEvent &e)
    {
        eventRow(i, e);
        answerEvent(i, e);
        cardEvent(i, e);
        markerEvent(i, e);
    }

    // Makes at most one row for the event. Kinds without a case here give none, and some of them
    // are handled by the other three readers.
    void eventRow(int i, const LoopEvent &e)
    {
        switch (e.kind()) {
        case LoopKind::think: {
            const QString text = e.text().trimmed();
            if (text.isEmpty()) return;
            // Taken from the whole text before it is cut, so two thoughts that differ only after
            // the cut both stay.
            const QString id = thoughtIdentity(text);
            if (thoughts.contains(id)) return;
            thoughts.insert(id);
            const qint64 ms = e.thinkMs();
            LiveRow &row = add(i, LivePhase::reasoning, LiveRowKind::think, QStringLiteral("think"), headCut(text, 4000));
            // Without a measured time the row has no lead.
            if (ms > 0) row.lead = qv::tr(QStringLiteral("thought_for"), {{QStringLiteral("dur"), fmtDur(ms)}});
            row.value = {row.text, QString::number(ms)};
            return;
        }
        case LoopKind::subagent: subagentEvent(i, dataObject(e)); return;
        case LoopKind::say: {
            const QString text = e.text().trimmed();
            if (text.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::say, QStringLiteral("say"), headCut(text, 600));
            row.value = {row.text};
            return;
        }
        case LoopKind::recall: {
            const QJsonObject d = dataObject(e);
            qint64 n = 0;
            // The data is either the list of memories or a map with a count. The count is clamped
            // before the cast, as a double outside the range of qint64 must not be converted; 2.7
            // becomes 2, and 0.5 becomes 0 and gives no row.
            if (e.data().isArray()) n = e.data().toArray().size();
            else if (d.value(QStringLiteral("count")).isDouble())
                n = static_cast<qint64>(std::clamp(d.value(QStringLiteral("count")).toDouble(), 0.0, 1e15));
            if (n <= 0) return;
            LiveRow &row = add(i, LivePhase::recall, LiveRowKind::recall, QStringLiteral("recall"),
                               qv::tr(QStringLiteral("loop_recalled_memories"), {{QStringLiteral("n"), n}}));
            row.value = {row.text};
            return;
        }
        case LoopKind::critique: {
            QString text = e.text().trimmed();
            // An empty critique still gets a row, with a general text in place of its own.
            text = text.isEmpty() ? qv::tr(QStringLiteral("loop_reviewing_answer")) : headCut(text, 300);
            LiveRow &row = add(i, LivePhase::review, LiveRowKind::critique, QStringLiteral("critique"), text);
            row.value = {row.text};
            return;
        }
        case LoopKind::notice: {
            const QJsonObject d = dataObject(e);
            // Of the notices only this one is drawn in the trace.
            if (json::str(d, QStringLiteral("code")) != u"auto_allowance_saved") return;
            const QJsonArray kinds = json::array(d, QStringLiteral("kinds"));
            QString text;
            // The translated text is used when at least one kind has a known code and the kinds
            // give a text. Otherwise the event's own message is shown, and without one there is no
            // row.
            if (std::any_of(kinds.begin(), kinds.end(), [](const QJsonValue &k) { return hasAlwaysKindCode(k); })) {
                const QString what = alwaysKindsText(kinds);
                if (!what.isEmpty()) text = qv::tr(QStringLiteral("loop_always_saved"), {{QStringLiteral("kinds"), what}});
            }
            if (text.isEmpty()) text = json::anyText(d, QStringLiteral("message")).trimmed();
            if (text.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::notice, QStringLiteral("notice"), text);
            row.value = {row.text};
            return;
        }
        case LoopKind::mentor: {
            const QJsonObject d = dataObject(e);
            const QJsonValue modelValue = d.value(QStringLiteral("model"));
            const bool named = modelValue.isString() && !modelValue.toString().trimmed().isEmpty();
            const QString cs = json::anyText(d, QStringLiteral("case"));
            const QJsonValue confValue = d.value(QStringLiteral("confidence"));
            const QString conf = confValue.isUndefined() ? QStringLiteral("?") : json::textForm(confValue);
            // The key is built in two steps: the status picks the first part, and a missing model
            // name adds "_unnamed", so no text with an empty model is shown. Status "consulting"
            // without a model gives "mentor_consulting_unnamed".
            QString key = json::str(d, QStringLiteral("status")) == u"consulting" ? QStringLiteral("mentor_consulting")
                                                                                  : QStringLiteral("mentor_advised");
            // In a right-to-left line each value keeps its own direction (a Latin
            // model name in brackets, a case written in English).
            const bool rtl = currentLanguage() == u"ar";
            const auto value = [rtl](const QString &v) {
                return rtl ? QChar(0x2068) + v + QChar(0x2069) : v;  // first-strong isolate
            };
            TrArgs args;
            if (named) args << TrArg(QStringLiteral("model"), value(modelValue.toString()));
            else key += QStringLiteral("_unnamed");
            args << TrArg(QStringLiteral("case"), value(cs)) << TrArg(QStringLiteral("conf"), value(conf));
            LiveRow &row = add(i, LivePhase::review, LiveRowKind::mentor, QStringLiteral("mentor"), qv::tr(key, args));
            row.value = {row.text};
            return;
        }
        case LoopKind::followup: {
            const QString text = dataString(e, QStringLiteral("text")).trimmed();
            if (text.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::followup, QStringLiteral("followup"), headCut(text, 4000));
            row.value = {row.text};
            return;
        }
        case LoopKind::question: {
            const QString q = dataString(e, QStringLiteral("question")).trimmed();
            if (q.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::question, QStringLiteral("question"), headCut(q, 1000));
            // Empty when the event carries no answer; the question is then shown alone.
            row.second = headCut(dataString(e, QStringLiteral("answered")), 600);
            row.value = {row.text, row.second};
            return;
        }
        case LoopKind::approvalGiven: {
            // Splits the calls by their approved value: one that does not read as true counts as
            // declined. The approved names become the row's text and the declined ones its second
            // text, so either may be empty, but not both.
            QStringList approved, declined;
            for (const QJsonValue &c : json::array(dataObject(e), QStringLiteral("calls"))) {
                if (!c.isObject()) continue;
                const QJsonObject call = c.toObject();
                (json::isTrue(call.value(QStringLiteral("approved"))) ? approved : declined) << approvalName(call);
            }
            const QString yes = approved.join(QStringLiteral(", "));
            const QString no = declined.join(QStringLiteral(", "));
            if (yes.isEmpty() && no.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::approvalGiven, QStringLiteral("approval"), headCut(yes, 600));
            row.second = headCut(no, 600);
            row.value = {row.text, row.second};
            return;
        }
        case LoopKind::error: {
            QString text;
            if (e.data().isString()) text = e.data().toString();
            else if (e.data().isObject()) text = json::anyText(dataObject(e), QStringLiteral("error"));
            // A failure is shown even when the event says nothing about it, with a general text.
            if (text.trimmed().isEmpty()) text = qv::tr(QStringLiteral("loop_run_failed"));
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::error, QStringLiteral("error"), headCut(text, 300));
            row.second = e.errorId().value_or(QString());
            row.value = {row.text, row.second};
            return;
        }
        default: return;
        }
    }

    // Tokens gather in a lane that is drawn while it streams; an event of another kind ends the
    // lane and leaves one fixed line.
    void subagentEvent(int i, const QJsonObject &d)
    {
        QString name = json::str(d, QStringLiteral("name"));
        if (name.isEmpty()) name = QStringLiteral("sub-agent");
        const std::optional<qint64> call = json::wholeOf(d.value(QStringLiteral("call")));
        // The call number keeps two runs of the same sub-agent apart: name "scout" with call 3
        // gives "scout#3". Without a number they share the lane of that name.
        const QString laneKey = call ? name + u'#' + QString::number(*call) : name;
        const QString kind = json::str(d, QStringLiteral("kind"));
        const QJsonValue payload = d.value(QStringLiteral("payload"));
        if (kind.isEmpty()) return;
        if (kind == u"token") {
            QString text;
            if (payload.isString()) text = payload.toString();
            else if (payload.isObject()) text = json::str(payload.toObject(), QStringLiteral("text"));
            if (text.isEmpty()) return;
            auto it = lanes.find(laneKey);
            if (it == lanes.end()) {
                // The lane takes the index of this first token; later tokens only add text.
                lanes.insert(laneKey, SubLane{i, name, text});
                laneOrder << laneKey;
            } else {
                it->text += text;
            }
            return;
        }
        // The lane's streamed text goes with it. laneOrder must lose the key too, or makeRows
        // would look up a lane that is gone.
        if (lanes.remove(laneKey)) laneOrder.removeOne(laneKey);
        const QString payloadText = collapseSpaces(subagentPayloadText(kind, payload));
        QString text = QStringLiteral("🔹 ") + name + QStringLiteral(" · ") + kind;
        if (!payloadText.isEmpty()) text += QStringLiteral(": ") + payloadText;
        // Cut after the line breaks are collapsed, so the line stays a single one; the ellipsis
        // comes on top of the 140.
        if (text.size() > 140) text = headCut(text, 140) + u'…';
        LiveRow &row = add(i, LivePhase::working, LiveRowKind::subagentLine, QStringLiteral("sub"), text);
        row.value = {row.text};
    }

    // The answer parts as liveAnswerParts reads them.
    void answerEvent(int i, const LoopEvent &e)
    {
        switch (e.kind()) {
        case LoopKind::finalAnswer:
            // Every part so far is gone, settled rows among them.
            if (answersDone > 0) restartRows();
            closedAnswers.clear();
            open = AnswerPart{};
            image = false;
            break;
        case LoopKind::phase: {
            // Closed before image changes, so the finished part keeps the phase it was streamed
            // in.
            closeAnswer();
            const QJsonValue d = e.data();
            const QString name = d.isObject() ? d.toObject().value(QLatin1String("name")).toString() : d.toString();
            image = name == u"image_description";
            break;
        }
        case LoopKind::say:
        // A new AnswerPart also brings a new reader, so no settled line of the dropped text is
        // left.
        case LoopKind::action: open = AnswerPart{}; break;
        case LoopKind::token:
            if (open.start < 0) open.image = image;
            open.append(i, e.text());
            break;
        default: break;
        }
    }

    // Keeps the finished part as a row, made for the last time here. A part of white space only is
    // dropped.
    void closeAnswer()
    {
        if (open.anyText && open.start >= 0) closedAnswers << open.row();
        open = AnswerPart{};
    }

    void cardEvent(int i, const LoopEvent &e)
    {
        trail.read(i, e);
        const QList<RunCard> &cards = trail.cards();
        // Numbers the cards this event added, starting at 1 for each step: cards of steps 4, 4 and
        // 7 get 1, 2 and 1. This relies on cards of one step standing next to each other.
        while (cardNumbers.size() < cards.size()) {
            const qsizetype k = cardNumbers.size();
            const bool sameStep = k > 0 && cards.at(k - 1).step == cards.at(k).step;
            cardNumbers << (sameStep ? cardNumbers.last() + 1 : 1);
        }
    }

    // Appends to fixed directly, not through add, because a marker's key ends in a number instead
    // of -1.
    void markerEvent(int i, const LoopEvent &e)
    {
        const std::optional<SecurityMarker> m = securityMarker(i, e);
        if (!m) return;
        LiveRow row;
        row.index = i;
        row.phase = LivePhase::security;
        row.kind = LiveRowKind::marker;
        row.text = m->title;
        row.second = m->detail.value_or(QString());
        // Numbered among the markers of its event: one each.
        row.key = LiveRowKey{QStringLiteral("marker"), i, 1};
        row.value = {row.text, row.second};
        fixed << row;
    }

    // Made from the card as it is now, since a later observation can still change it until it
    // settles.
    LiveRow cardRow(qsizetype k) const
    {
        const RunCard &card = trail.cards().at(k);
        LiveRow row;
        row.index = card.step;
        row.phase = LivePhase::working;
        row.kind = LiveRowKind::card;
        row.card = card;
        row.key = LiveRowKey{QStringLiteral("card"), card.step, cardNumbers.at(k)};
        // The letters tell a missing text from an empty one, which look the same in the list
        // below. A card with kind number 2, a target, no body, no observation and ok set gives
        // "2t--1".
        const QString flags = QString::number(int(card.kind)) + (card.target ? u't' : u'-') + (card.body ? u'b' : u'-') +
                              (card.observation ? u'o' : u'-') + (card.ok ? u'1' : u'0');
        row.value = {flags, card.tool, card.target.value_or(QString()), card.body.value_or(QString()),
                     card.observation.value_or(QString())};
        return row;
    }

    // Shows the newest end of the text, as that is the part still changing. A lane of white space
    // only has no row yet, though it still counts as open.
    static std::optional<LiveRow> laneRow(const SubLane &lane)
    {
        QString text = lane.text.simplified();
        if (text.isEmpty()) return std::nullopt;
        if (text.size() > 160) text = u'…' + tailCut(text, 160);
        LiveRow row;
        row.index = lane.first;
        row.phase = LivePhase::working;
        row.kind = LiveRowKind::subagentLane;
        row.text = QStringLiteral("🔹 ") + lane.name + QStringLiteral(" · ") + text;
        row.key = LiveRowKey{QStringLiteral("lane"), lane.first, -1};
        row.value = {row.text};
        return row;
    }

    // Rows before the first that an appended event can change: the streaming answer,
    // the lanes still streaming, the cards waiting for an observation and the last
    // card (an observation nobody waits for goes to it).
    int firstOpen() const
    {
        // With nothing open the limit lies behind every event, so all rows can settle.
        int first = std::numeric_limits<int>::max();
        if (open.start >= 0) first = open.start;
        for (const SubLane &lane : lanes) first = std::min(first, lane.first);
        const QList<RunCard> &cards = trail.cards();
        for (const qsizetype p : trail.waiting()) first = std::min(first, cards.at(p).step);
        if (!cards.isEmpty()) first = std::min(first, cards.last().step);
        return first;
    }

    // The rows after the settled ones, merged by event index from the fixed rows,
    // the answers, the lanes and the cards (in that order at one index); those
    // before the first open index settle.
    void makeRows()
    {
        // This local index hides the member of the same name, which is why the streaming answer is
        // reached through this->open below.
        const int open = firstOpen();
        // Drops the rows that had not settled; they are merged again from the lists.
        rows.resize(settled);
        QList<LiveRow> answers = closedAnswers.mid(answersDone);
        if (this->open.anyText && this->open.start >= 0) answers << this->open.row();
        QList<LiveRow> laneRows;
        for (const QString &laneKey : std::as_const(laneOrder))
            if (auto row = laneRow(lanes.value(laneKey))) laneRows << *row;
        const QList<RunCard> &cards = trail.cards();
        // f and c count in the full lists, but a starts at 0 because answers already begins behind
        // the settled ones. Each list must be in rising index order for the merge to hold.
        qsizetype f = fixedDone, a = 0, l = 0, c = cardsDone;
        made = 0;
        for (;;) {
            int best = -1;
            int at = std::numeric_limits<int>::max();
            const auto consider = [&](int source, qsizetype n, qsizetype size, int index) {
                // A strict comparison, so at equal indexes the source asked first wins: fixed row,
                // answer, lane, card.
                if (n < size && index < at) {
                    at = index;
                    best = source;
                }
            };
            consider(0, f, fixed.size(), f < fixed.size() ? fixed.at(f).index : 0);
            consider(1, a, answers.size(), a < answers.size() ? answers.at(a).index : 0);
            consider(2, l, laneRows.size(), l < laneRows.size() ? laneRows.at(l).index : 0);
            consider(3, c, cards.size(), c < cards.size() ? cards.at(c).step : 0);
            if (best < 0) break;
            LiveRow row;
            switch (best) {
            case 0: row = fixed.at(f++); break;
            case 1: row = answers.at(a++); break;
            case 2: row = laneRows.at(l++); break;
            default: row = cardRow(c++); break;
            }
            // A heading goes above the first row and wherever the phase differs from the row
            // before. The row before never changes once this one has settled, so headed stays
            // right.
            row.headed = rows.isEmpty() || rows.last().phase != row.phase;
            rows << row;
            ++made;
            // Settles a row only when all rows before it have settled. With fixed rows at 0 and 5,
            // a closed answer at 2 and the last card at 3, the limit is 3: the rows come out as 0,
            // 2, 3, 5 and the first two settle, with fixedDone 1, answersDone 1 and cardsDone 0.
            if (row.index < open && settled == rows.size() - 1) {
                ++settled;
                fixedDone = int(f);
                // Only closed answers get here, as the streaming one is never before the limit.
                // The same holds for lanes, so they need no count.
                answersDone += best == 1 ? 1 : 0;
                cardsDone = int(c);
            }
        }
    }
};

LiveRowsBuilder::LiveRowsBuilder() : d(std::make_unique<State>()) {}
// Defined here because the unique_ptr can delete a State only where that type is complete.
LiveRowsBuilder::~LiveRowsBuilder() = default;

// Forgets everything read, but counts the restart so that a caller comparing startsOver sees that
// earlier rows no longer hold.
void LiveRowsBuilder::reset()
{
    const int startsOver = d->startsOver + 1;
    d = std::make_unique<State>();
    d->startsOver = startsOver;
}

// Reads only the events added since the last call. If the log is not a continuation of what was
// read, it begins again from the first event.
void LiveRowsBuilder::update(const EventLog &events)
{
    if (!d->read.carriesOn(events)) reset();
    // Taken before readAll moves the cursor, and after a possible reset, which puts it back to the
    // start.
    const qsizetype from = d->read.count();
    d->read.readAll(events);
    for (qsizetype i = from; i < events.size(); ++i) d->readEvent(int(i), events.at(i));
    // Nothing new: the rows stay as they are, and made says that none were made.
    if (from == events.size() && from > 0) {
        d->made = 0;
        return;
    }
    d->makeRows();
}

// The list belongs to the State: the next update changes it and a reset destroys it, so a caller
// who needs it longer has to copy it.
const QList<LiveRow> &LiveRowsBuilder::rows() const { return d->rows; }
int LiveRowsBuilder::settledRows() const { return d->settled; }
int LiveRowsBuilder::madeRows() const { return d->made; }
int LiveRowsBuilder::startsOver() const { return d->startsOver; }

// The returned list is a copy, so it outlives the builder.
QList<LiveRow> buildRows(const QList<LoopEvent> &events)
{
    LiveRowsBuilder builder;
    builder.update(events);
    return builder.rows();
}

// The user's approvals and answers as text lines, in event order. An approval event with one
// approved and one declined call gives two lines, approved first; a question gives a line only
// when its answer is not blank.
QStringList userChoices(const QList<LoopEvent> &events)
{
    QStringList lines;
    for (const LoopEvent &e : events) {
        if (e.kind() == LoopKind::approvalGiven) {
            QStringList approved, declined;
            // Sorts the calls by the same rule as the approval row in eventRow; the two should
            // stay alike, or the lines would contradict the trace.
            for (const QJsonValue &c : json::array(dataObject(e), QStringLiteral("calls"))) {
                if (!c.isObject()) continue;
                const QJsonObject call = c.toObject();
                (json::isTrue(call.value(QStringLiteral("approved"))) ? approved : declined) << approvalName(call);
            }
            if (!approved.isEmpty())
                lines << qv::tr(QStringLiteral("loop_you_approved")) + QStringLiteral(": ") +
                             headCut(approved.join(QStringLiteral(", ")), 600);
            if (!declined.isEmpty())
                lines << qv::tr(QStringLiteral("loop_you_declined")) + QStringLiteral(": ") +
                             headCut(declined.join(QStringLiteral(", ")), 600);
        } else if (e.kind() == LoopKind::question) {
            const QString answered = dataString(e, QStringLiteral("answered")).trimmed();
            if (!answered.isEmpty())
                lines << qv::tr(QStringLiteral("loop_question_answered")) + QStringLiteral(": ") + headCut(answered, 600);
        }
    }
    return lines;
}

}  // namespace qv
