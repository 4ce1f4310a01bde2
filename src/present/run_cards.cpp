/*
 * Turns the events of a run into tool cards, diff lines and security markers, and counts its tool
 * calls. An action event adds cards that wait for an answer, and a later observe event fills one
 * of them in, so events must be read in order. Markers look at one event at a time and keep no
 * state. Call data comes in several shapes, which asCalls, callName and callArgs bring to one
 * form. In the functions that take a whole list, a step is the event's index in it.
 */
#include "present/run_cards.h"

#include "core/json_util.h"
#include "core/models.h"
#include "core/ride_out_policy.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace qv {

namespace {

using json::isPresent;
using json::textForm;

// An action may hold a list of calls or a single one; a single one becomes a list of one, and null
// or undefined gives no calls.
QJsonArray asCalls(const QJsonValue &data)
{
    if (data.isArray()) return data.toArray();
    if (data.isUndefined() || data.isNull()) return {};
    return QJsonArray{data};
}

QJsonObject objectOf(const QJsonValue &v) { return v.isObject() ? v.toObject() : QJsonObject(); }

const QRegularExpression &testRe()
{
    static const QRegularExpression re(QStringLiteral(
        "\\b(pytest|jest|vitest|npm test|npm run test|go test|cargo test|mocha|unittest)\\b"));
    return re;
}

const QRegularExpression &failRe()
{
    // The word must open the text and be followed by a colon or a space: "Error: no file" matches,
    // "errors found" does not.
    static const QRegularExpression re(QStringLiteral("^\\s*(ERROR|DENIED|BLOCKED)[: ]"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &refusalRe()
{
    // The second group is optional and tells a refusal by the user from one by the system;
    // refusalOf reads it.
    static const QRegularExpression re(QStringLiteral("^\\s*(DENIED|BLOCKED)[: ]\\s*(you declined\\b)?"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &hunkRe()
{
    // Group 1 is the text to find, group 2 its replacement. A hunk may also end at the end of the
    // text, so one whose closing marker was cut off or has not arrived still matches.
    static const QRegularExpression re(QStringLiteral(
        "<{3,}\\s*SEARCH\\s*\\n([\\s\\S]*?)\\n?={3,}[^\\n]*\\n([\\s\\S]*?)(?:\\n?>{3,}\\s*REPLACE|\\z)"));
    return re;
}

QString firstPresentText(const QJsonObject &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        const QJsonValue v = o.value(QLatin1String(k));
        // The first key present decides, even if its text is empty; later keys are only for when
        // it is absent.
        if (isPresent(v)) return textForm(v);
    }
    return {};
}

// A refusal inside a sub-agent arrives wrapped in a subagent event. It is rebuilt from the inner
// kind and payload so that it gets the same marker as one in the main run; other events pass
// through unchanged.
LoopEvent unwrapRefusal(const LoopEvent &e)
{
    if (e.kind() != LoopKind::subagent) return e;
    const LoopKind inner = loopKindFromEvent(e.innerKind());
    switch (inner) {
    case LoopKind::policyDenied:
    case LoopKind::breakglassDenied:
    case LoopKind::secretBlocked:
    case LoopKind::egressDenied:
        return LoopEvent(inner, objectOf(e.data()).value(QStringLiteral("payload")));
    default:
        return e;
    }
}

QString secretDetail(const QJsonObject &d)
{
    QString what;
    const QJsonValue cats = d.value(QStringLiteral("categories"));
    const QJsonValue count = d.value(QStringLiteral("count"));
    if (cats.isArray() && !cats.toArray().isEmpty()) {
        QStringList parts;
        for (const QJsonValue &c : cats.toArray()) parts << textForm(c);
        what = parts.join(QStringLiteral(", "));
    } else if (count.isDouble() && std::isfinite(count.toDouble())) {
        const double n = std::trunc(count.toDouble());
        if (n >= 1) {
            // Capped before the conversion, since casting a double beyond the integer's range is
            // undefined. A count of 2.9 reads "2 findings", and 0.5 adds nothing.
            const qint64 whole = n > 9e15 ? qint64(9e15) : qint64(n);
            what = QString::number(whole) + (whole == 1 ? QStringLiteral(" finding") : QStringLiteral(" findings"));
        }
    }
    const QString where = textForm(d.value(QStringLiteral("where")));
    QStringList joined;
    if (!what.isEmpty()) joined << what;
    if (!where.isEmpty()) joined << where;
    return joined.join(QStringLiteral(" · "));
}

qint64 deniedEgressSum(const QJsonObject &d)
{
    const QJsonValue v = d.value(QStringLiteral("denied_egress"));
    if (!v.isObject()) return 0;
    qint64 sum = 0;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isDouble()) continue;
        const double x = std::trunc(it.value().toDouble());
        // Skips values that are not finite or are too large, so one odd entry neither breaks the
        // cast nor swamps the sum.
        if (!std::isfinite(x) || std::fabs(x) > 1e15) continue;
        sum += qint64(x);
    }
    return sum;
}

}  // namespace

CardRefusal refusalOf(const QString &observation)
{
    const QRegularExpressionMatch m = refusalRe().match(observation);
    if (!m.hasMatch()) return CardRefusal::none;
    // DENIED wins whatever follows it. "BLOCKED: you declined" gives declined, "BLOCKED: no
    // network" gives blocked.
    if (m.captured(1).compare(QLatin1String("DENIED"), Qt::CaseInsensitive) == 0) return CardRefusal::denied;
    return m.capturedLength(2) > 0 ? CardRefusal::declined : CardRefusal::blocked;
}

// Tries "name", then "tool", then the name inside a nested "function" object. An empty result
// means the call has no usable name, and callers skip it.
QString callName(const QJsonValue &call)
{
    if (!call.isObject()) return {};
    const QJsonObject o = call.toObject();
    for (const char *k : {"name", "tool"}) {
        const QJsonValue v = o.value(QLatin1String(k));
        if (isPresent(v)) return textForm(v);
    }
    const QJsonValue fn = o.value(QStringLiteral("function"));
    if (fn.isObject()) {
        const QJsonValue v = fn.toObject().value(QStringLiteral("name"));
        if (isPresent(v)) return textForm(v);
    }
    return {};
}

QJsonObject callArgs(const QJsonValue &call)
{
    if (!call.isObject()) return {};
    const QJsonObject o = call.toObject();
    QJsonValue found;
    for (const char *k : {"arguments", "args"}) {
        const QJsonValue v = o.value(QLatin1String(k));
        if (isPresent(v)) {
            found = v;
            break;
        }
    }
    if (!isPresent(found)) {
        const QJsonValue fn = o.value(QStringLiteral("function"));
        if (fn.isObject()) found = fn.toObject().value(QStringLiteral("arguments"));
    }
    // Arguments may come as JSON text inside the JSON. Text that does not parse to an object
    // counts as no arguments, so callers can look up keys without checking.
    if (found.isString()) {
        const auto parsed = json::parseAny(found.toString().toUtf8());
        return parsed && parsed->isObject() ? parsed->toObject() : QJsonObject();
    }
    return objectOf(found);
}

CardKind cardKind(const QString &tool, const QJsonObject &args)
{
    QJsonValue cmd = args.value(QStringLiteral("command"));
    if (!isPresent(cmd)) cmd = args.value(QStringLiteral("cmd"));
    const QString command = textForm(cmd).toLower();

    static const QSet<QString> shells = {QStringLiteral("run_shell"), QStringLiteral("execute"),
                                         QStringLiteral("bash"), QStringLiteral("shell")};
    static const QSet<QString> edits = {QStringLiteral("write_file"),  QStringLiteral("apply_patch"),
                                        QStringLiteral("edit_file"),   QStringLiteral("create_file"),
                                        QStringLiteral("str_replace"), QStringLiteral("save_file"),
                                        QStringLiteral("append_file")};
    static const QSet<QString> fetches = {QStringLiteral("fetch_page"), QStringLiteral("browser_render"),
                                          QStringLiteral("fetch_url")};
    static const QSet<QString> searches = {QStringLiteral("web_search"), QStringLiteral("search_files"),
                                           QStringLiteral("find_files"), QStringLiteral("search"),
                                           QStringLiteral("grep")};
    // Only shell tools look at the command: "pytest -q" makes a test card, "ls" a terminal card.
    // The command was lower-cased above, but tool names must match exactly.
    if (shells.contains(tool)) return testRe().match(command).hasMatch() ? CardKind::test : CardKind::terminal;
    if (edits.contains(tool)) return CardKind::diff;
    if (fetches.contains(tool)) return CardKind::browser;
    if (searches.contains(tool)) return CardKind::search;
    return CardKind::tool;
}

// Cards are only appended here, so the indexes in m_pending stay valid as the list grows. They
// point at cards without an answer yet, in call order.
void CardTrail::read(int step, const LoopEvent &e)
{
    if (e.kind() == LoopKind::action) {
        for (const QJsonValue &call : asCalls(e.data())) {
            const QString name = callName(call);
            if (name.isEmpty() || name == QLatin1String("ask_user")) continue;
            const QJsonObject args = callArgs(call);
            RunCard card;
            card.kind = cardKind(name, args);
            card.tool = name;
            for (const char *k : {"path", "file_path", "command", "cmd", "query", "url", "pattern"}) {
                const QJsonValue v = args.value(QLatin1String(k));
                if (!isPresent(v)) continue;
                const QString t = textForm(v);
                if (!t.isEmpty()) card.target = t;
                // Stops at the first key present even when its text is empty, so the target then
                // stays unset.
                break;
            }
            const QJsonValue content = args.value(QStringLiteral("content"));
            const QJsonValue patch = args.value(QStringLiteral("patch"));
            if (content.isString()) card.body = content.toString();
            else if (patch.isString()) card.body = patch.toString();
            card.step = step;
            m_cards.append(card);
            m_pending.append(m_cards.size() - 1);
        }
    } else if (e.kind() == LoopKind::observe) {
        const QJsonObject d = objectOf(e.data());
        // A step brought back from the appliance may hold the posted result itself
        // ({"observation", "success"}) where a live one holds its text; either way
        // the text and the result's "success" are both read.
        QJsonValue observation = d.value(QStringLiteral("observation"));
        QJsonValue success = d.value(QStringLiteral("success"));
        if (observation.isObject()) {
            const QJsonObject result = observation.toObject();
            // A boolean beside the observation wins over the one inside the result.
            if (!success.isBool()) success = result.value(QStringLiteral("success"));
            observation = result.value(QStringLiteral("observation"));
        }
        const QString text = textForm(observation);
        // Only an explicit false counts as failure; a missing "success" does not.
        const bool failed = failRe().match(text).hasMatch() || success == QJsonValue(false);
        const QJsonValue toolValue = d.value(QStringLiteral("tool"));
        const QString tool = isPresent(toolValue) ? textForm(toolValue) : QString();

        // Picks the card this result belongs to: the oldest waiting one of the same tool, else the
        // oldest waiting one, else the newest card. With grep and bash waiting, a result from bash
        // takes the second and leaves grep waiting.
        qsizetype chosen = -1;
        if (!tool.isEmpty()) {
            for (qsizetype p = 0; p < m_pending.size(); ++p) {
                if (m_cards.at(m_pending.at(p)).tool == tool) {
                    chosen = m_pending.takeAt(p);
                    break;
                }
            }
        }
        if (chosen < 0 && !m_pending.isEmpty()) chosen = m_pending.takeFirst();
        if (chosen < 0 && !m_cards.isEmpty()) chosen = m_cards.size() - 1;
        // A result before any card has nowhere to go and is dropped.
        if (chosen < 0) return;
        RunCard &card = m_cards[chosen];
        card.answered = true;
        if (!text.isEmpty()) card.observation = text;
        // Set only on failure, so a later good result for the same card does not undo it.
        if (failed) card.ok = false;
        if (const CardRefusal refusal = refusalOf(text); refusal != CardRefusal::none) card.refusal = refusal;
    }
}

QList<RunCard> deriveCards(const QList<LoopEvent> &events)
{
    CardTrail trail;
    for (qsizetype i = 0; i < events.size(); ++i) trail.read(int(i), events.at(i));
    return trail.cards();
}

QList<DiffLine> parseDiffLines(const QString &input)
{
    // Bounds the work of the pattern and the number of lines. A hunk cut here after its separator
    // still matches, up to the cut.
    const QString text = input.size() > 24000 ? input.left(24000) : input;
    QList<DiffLine> lines;
    auto it = hunkRe().globalMatch(text);
    bool any = false;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        any = true;
        // A search of "a" and "b" replaced by "c" gives -a, -b, +c. An empty side still gives one
        // empty line, because splitting an empty text yields one piece.
        for (const QString &l : m.captured(1).split(QLatin1Char('\n'))) lines.append({QStringLiteral("-"), l});
        for (const QString &l : m.captured(2).split(QLatin1Char('\n'))) lines.append({QStringLiteral("+"), l});
    }
    // Text without hunks, such as the content of a new file, is shown as added lines throughout.
    if (!any) {
        for (const QString &l : text.split(QLatin1Char('\n'))) lines.append({QStringLiteral("+"), l});
    }
    return lines;
}

std::optional<SecurityMarker> securityMarker(int step, const LoopEvent &event)
{
    // The marker keeps the step of the outer event, so a sub-agent's refusal is placed where it
    // arrived.
    const LoopEvent e = unwrapRefusal(event);
    const QJsonObject d = objectOf(e.data());
    switch (e.kind()) {
    case LoopKind::policyDenied:
        return SecurityMarker{QStringLiteral("Policy blocked"), firstPresentText(d, {"tool", "reason"}), step};
    case LoopKind::breakglassDenied:
        return SecurityMarker{QStringLiteral("Break-glass refused"), firstPresentText(d, {"capability", "tool", "reason"}),
                              step};
    case LoopKind::secretBlocked:
        return SecurityMarker{QStringLiteral("Secret stopped from leaving the box"), secretDetail(d), step};
    case LoopKind::egressDenied:
        return SecurityMarker{QStringLiteral("Egress blocked"), firstPresentText(d, {"tool", "reason"}), step};
    case LoopKind::notice: {
        if (isStatusNotice(e.data())) return std::nullopt;  // shown by the status line
        const QString message = textForm(d.value(QStringLiteral("message"))).trimmed();
        if (!message.isEmpty()) return SecurityMarker{message, std::nullopt, step};
        return std::nullopt;
    }
    case LoopKind::sovereignty: {
        const qint64 sum = deniedEgressSum(d);
        // A report with nothing denied makes no marker.
        if (sum > 0) return SecurityMarker{QString::number(sum) + QStringLiteral(" egress blocked"), std::nullopt, step};
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

QList<SecurityMarker> securityMarkers(const QList<LoopEvent> &events)
{
    QList<SecurityMarker> markers;
    for (qsizetype i = 0; i < events.size(); ++i)
        if (auto m = securityMarker(int(i), events.at(i))) markers.append(*m);
    return markers;
}

bool batchAnnounced(const QList<LoopEvent> &events, const QStringList &requestCallIds)
{
    QSet<QString> ids;
    for (const QString &id : requestCallIds)
        if (!id.isEmpty()) ids.insert(id);
    // Without ids there is nothing to wait for, so the batch counts as announced.
    if (ids.isEmpty()) return true;
    for (const LoopEvent &e : events) {
        if (e.kind() != LoopKind::action) continue;
        for (const QJsonValue &call : asCalls(e.data())) {
            if (!call.isObject()) continue;
            // One matching id is enough; the other calls of the batch are not looked for.
            if (ids.contains(textForm(call.toObject().value(QStringLiteral("id"))))) return true;
        }
    }
    return false;
}

bool batchAnnounced(const QList<LoopEvent> &events, const ClientToolRequest &request)
{
    QStringList ids;
    for (const PendingCall &call : request.calls)
        if (call.id) ids << *call.id;
    return batchAnnounced(events, ids);
}

int stepCalls(const QJsonValue &data)
{
    int n = 0;
    for (const QJsonValue &call : asCalls(data)) {
        const QString name = callName(call);
        // Leaves out update_plan as well as ask_user, while CardTrail::read leaves out only
        // ask_user, so this count can be lower than the number of cards.
        if (name.isEmpty() || name == QLatin1String("ask_user") || name == QLatin1String("update_plan")) continue;
        ++n;
    }
    return n;
}

int drawnCalls(const QList<LoopEvent> &events)
{
    int n = 0;
    for (const LoopEvent &e : events)
        if (e.kind() == LoopKind::action) n += stepCalls(e.data());
    return n;
}

}  // namespace qv
