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

namespace qv {

QString fmtDur(qint64 ms)
{
    const qint64 s = (ms + 500) / 1000;
    if (s < 60) return QString::number(s) + u's';
    return QString::number(s / 60) + u':' + QString::number(s % 60).rightJustified(2, u'0');
}

QString thoughtIdentity(const QString &text) { return text.toLower().simplified(); }

QList<LiveAnswerPart> liveAnswerParts(const QList<LoopEvent> &events)
{
    int from = 0;
    for (int i = 0; i < events.size(); ++i)
        if (events.at(i).kind() == LoopKind::finalAnswer) from = i + 1;
    QList<LiveAnswerPart> parts;
    QString buffer;
    int start = -1;
    bool image = false;
    auto flush = [&] {
        if (!buffer.trimmed().isEmpty() && start >= 0) {
            LiveAnswerPart p;
            p.start = start;
            p.imageDescription = image;
            const qsizetype nl = buffer.lastIndexOf(u'\n');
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
            flush();
            const QJsonValue d = e.data();
            const QString name = d.isObject() ? d.toObject().value(QLatin1String("name")).toString()
                                              : d.toString();
            image = name == u"image_description";
            break;
        }
        case LoopKind::say:
        case LoopKind::action:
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
    return QString();
}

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

size_t qHash(const LiveRowKey &key, size_t seed)
{
    return qHashMulti(seed, key.tag, key.a, key.b);
}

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

QJsonObject dataObject(const LoopEvent &e)
{
    return e.data().isObject() ? e.data().toObject() : QJsonObject();
}

// The string under key when the data is a map and the value is a string, else "".
QString dataString(const LoopEvent &e, const QString &key)
{
    return json::str(dataObject(e), key);
}

QString approvalName(const QJsonObject &call)
{
    const QString name = json::anyText(call, QStringLiteral("name"));
    if (name == u"present_plan") return qv::tr(QStringLiteral("loop_the_plan"));
    if (name == u"schedule_task") return qv::tr(QStringLiteral("loop_the_scheduled_task"));
    return name;
}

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

struct SubLane {
    int first = 0;
    QString name;
    QString text;
};

class RowBuilder {
public:
    explicit RowBuilder(const QList<LoopEvent> &events) : m_events(events) {}

    QList<LiveRow> build()
    {
        for (int i = 0; i < m_events.size(); ++i) eventRow(i, m_events.at(i));
        answerRows();
        for (const QString &laneKey : std::as_const(m_laneOrder)) laneRow(m_lanes.value(laneKey));
        cardRows();
        markerRows();
        std::stable_sort(m_rows.begin(), m_rows.end(),
                         [](const LiveRow &x, const LiveRow &y) { return x.index < y.index; });
        for (int r = 0; r < m_rows.size(); ++r)
            m_rows[r].headed = r == 0 || m_rows.at(r).phase != m_rows.at(r - 1).phase;
        return m_rows;
    }

private:
    LiveRow &add(int index, LivePhase phase, LiveRowKind kind, const QString &tag, QString text)
    {
        LiveRow row;
        row.index = index;
        row.phase = phase;
        row.kind = kind;
        row.text = std::move(text);
        row.key = LiveRowKey{tag, index, -1};
        m_rows << row;
        return m_rows.last();
    }

    void eventRow(int i, const LoopEvent &e)
    {
        const QJsonObject d = dataObject(e);
        switch (e.kind()) {
        case LoopKind::think: {
            const QString text = e.text().trimmed();
            if (text.isEmpty()) return;
            const QString id = thoughtIdentity(text);
            if (m_thoughts.contains(id)) return;
            m_thoughts.insert(id);
            const qint64 ms = e.thinkMs();
            LiveRow &row = add(i, LivePhase::reasoning, LiveRowKind::think, QStringLiteral("think"), headCut(text, 4000));
            if (ms > 0) row.lead = qv::tr(QStringLiteral("thought_for"), {{QStringLiteral("dur"), fmtDur(ms)}});
            row.value = {row.text, QString::number(ms)};
            return;
        }
        case LoopKind::subagent: subagentEvent(i, d); return;
        case LoopKind::say: {
            const QString text = e.text().trimmed();
            if (text.isEmpty()) return;
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::say, QStringLiteral("say"), headCut(text, 600));
            row.value = {row.text};
            return;
        }
        case LoopKind::recall: {
            qint64 n = 0;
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
            text = text.isEmpty() ? qv::tr(QStringLiteral("loop_reviewing_answer")) : headCut(text, 300);
            LiveRow &row = add(i, LivePhase::review, LiveRowKind::critique, QStringLiteral("critique"), text);
            row.value = {row.text};
            return;
        }
        case LoopKind::notice: {
            if (json::str(d, QStringLiteral("code")) != u"auto_allowance_saved") return;
            const QJsonArray kinds = json::array(d, QStringLiteral("kinds"));
            QString text;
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
            const QJsonValue modelValue = d.value(QStringLiteral("model"));
            const bool named = modelValue.isString() && !modelValue.toString().trimmed().isEmpty();
            const QString cs = json::anyText(d, QStringLiteral("case"));
            const QJsonValue confValue = d.value(QStringLiteral("confidence"));
            const QString conf = confValue.isUndefined() ? QStringLiteral("?") : json::textForm(confValue);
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
            row.second = headCut(dataString(e, QStringLiteral("answered")), 600);
            row.value = {row.text, row.second};
            return;
        }
        case LoopKind::approvalGiven: {
            QStringList approved, declined;
            for (const QJsonValue &c : json::array(d, QStringLiteral("calls"))) {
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
            else if (e.data().isObject()) text = json::anyText(d, QStringLiteral("error"));
            if (text.trimmed().isEmpty()) text = qv::tr(QStringLiteral("loop_run_failed"));
            LiveRow &row = add(i, LivePhase::working, LiveRowKind::error, QStringLiteral("error"), headCut(text, 300));
            row.second = e.errorId().value_or(QString());
            row.value = {row.text, row.second};
            return;
        }
        default: return;
        }
    }

    void subagentEvent(int i, const QJsonObject &d)
    {
        QString name = json::str(d, QStringLiteral("name"));
        if (name.isEmpty()) name = QStringLiteral("sub-agent");
        const std::optional<qint64> call = json::wholeOf(d.value(QStringLiteral("call")));
        const QString laneKey = call ? name + u'#' + QString::number(*call) : name;
        const QString kind = json::str(d, QStringLiteral("kind"));
        const QJsonValue payload = d.value(QStringLiteral("payload"));
        if (kind.isEmpty()) return;
        if (kind == u"token") {
            QString text;
            if (payload.isString()) text = payload.toString();
            else if (payload.isObject()) text = json::str(payload.toObject(), QStringLiteral("text"));
            if (text.isEmpty()) return;
            auto it = m_lanes.find(laneKey);
            if (it == m_lanes.end()) {
                m_lanes.insert(laneKey, SubLane{i, name, text});
                m_laneOrder << laneKey;
            } else {
                it->text += text;
            }
            return;
        }
        if (m_lanes.remove(laneKey)) m_laneOrder.removeOne(laneKey);
        const QString payloadText = collapseSpaces(subagentPayloadText(kind, payload));
        QString text = QStringLiteral("🔹 ") + name + QStringLiteral(" · ") + kind;
        if (!payloadText.isEmpty()) text += QStringLiteral(": ") + payloadText;
        if (text.size() > 140) text = headCut(text, 140) + u'…';
        LiveRow &row = add(i, LivePhase::working, LiveRowKind::subagentLine, QStringLiteral("sub"), text);
        row.value = {row.text};
    }

    void laneRow(const SubLane &lane)
    {
        QString text = lane.text.simplified();
        if (text.isEmpty()) return;
        if (text.size() > 160) text = u'…' + tailCut(text, 160);
        LiveRow &row = add(lane.first, LivePhase::working, LiveRowKind::subagentLane, QStringLiteral("lane"),
                           QStringLiteral("🔹 ") + lane.name + QStringLiteral(" · ") + text);
        row.value = {row.text};
    }

    void answerRows()
    {
        for (const LiveAnswerPart &part : liveAnswerParts(m_events)) {
            LiveRow row;
            row.index = part.start;
            row.phase = part.imageDescription ? LivePhase::imageDescription : LivePhase::answer;
            row.kind = LiveRowKind::answer;
            row.key = LiveRowKey{QStringLiteral("answer"), part.start, -1};
            row.direction = answerDirection(part.settled + u'\n' + part.tail);
            if (!part.settled.trimmed().isEmpty()) {
                for (const QString &block : markdownBlocks(part.settled)) {
                    const TextDirection own = answerDirection(block);
                    const TextDirection d = own ? own : row.direction;
                    row.blocks << LiveAnswerBlock{withDirectionMarks(block, d), d};
                }
            }
            const TextDirection tailOwn = answerDirection(part.tail);
            row.tailDirection = tailOwn ? tailOwn : row.direction;
            // The tail is shown as typed (backticks and all) until its block settles;
            // its code spans get the same marks as in a settled block, or a right-to-left
            // line shows `--jobs` as "jobs--".
            row.tail = withDirectionMarks(part.tail, row.tailDirection);
            row.value << QString::number(row.direction ? int(*row.direction) : -1)
                      << QString::number(row.tailDirection ? int(*row.tailDirection) : -1) << row.tail;
            for (const LiveAnswerBlock &b : std::as_const(row.blocks)) row.value << b.markdown;
            m_rows << row;
        }
    }

    void cardRows()
    {
        int lastStep = -1;
        int n = 0;
        for (const RunCard &card : deriveCards(m_events)) {
            n = card.step == lastStep ? n + 1 : 1;
            lastStep = card.step;
            LiveRow row;
            row.index = card.step;
            row.phase = LivePhase::working;
            row.kind = LiveRowKind::card;
            row.card = card;
            row.key = LiveRowKey{QStringLiteral("card"), card.step, n};
            const QString flags = QString::number(int(card.kind)) + (card.target ? u't' : u'-') +
                                  (card.body ? u'b' : u'-') + (card.observation ? u'o' : u'-') +
                                  (card.ok ? u'1' : u'0');
            row.value = {flags, card.tool, card.target.value_or(QString()), card.body.value_or(QString()),
                         card.observation.value_or(QString())};
            m_rows << row;
        }
    }

    void markerRows()
    {
        int lastStep = -1;
        int n = 0;
        for (const SecurityMarker &m : securityMarkers(m_events)) {
            n = m.step == lastStep ? n + 1 : 1;
            lastStep = m.step;
            LiveRow row;
            row.index = m.step;
            row.phase = LivePhase::security;
            row.kind = LiveRowKind::marker;
            row.text = m.title;
            row.second = m.detail.value_or(QString());
            row.key = LiveRowKey{QStringLiteral("marker"), m.step, n};
            row.value = {row.text, row.second};
            m_rows << row;
        }
    }

    const QList<LoopEvent> &m_events;
    QList<LiveRow> m_rows;
    QSet<QString> m_thoughts;
    QHash<QString, SubLane> m_lanes;
    QStringList m_laneOrder;
};

}  // namespace

QList<LiveRow> buildRows(const QList<LoopEvent> &events) { return RowBuilder(events).build(); }

}  // namespace qv
