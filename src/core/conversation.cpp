/*
 * Reads stored chats from JSON and writes them back. Reading is lenient: an entry of the wrong
 * type is skipped or replaced by a default instead of failing the whole chat, and only lost
 * messages are counted. Writing goes from encodeConversations through Conversation::writeJson to
 * ChatMessage::writeJson, all appending to one byte buffer, with a "first" flag per object that
 * places the commas. Both toJson methods of chats and messages parse that same text again, so the
 * object form and the stored form cannot drift apart.
 */
#include "core/conversation.h"

#include "core/json_util.h"
#include "core/turn_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// Copies unescaped stretches in one go: "run" marks the start of bytes not yet written, and each
// character that needs an escape first flushes the stretch before it. For a"b the loop writes a,
// then the escaped quote, and the append after the loop writes b.
void writeString(QByteArray &out, const QString &s)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = s.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    const char *p = utf8.constData();
    const char *end = p + utf8.size();
    const char *run = p;
    for (; p < end; ++p) {
        // The unsigned cast matters: UTF-8 bytes from 0x80 up would be negative as a signed char
        // and be taken for control characters. They pass through unescaped.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p - run);
        run = p + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
            out.append("\\u00");
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
        }
    }
    out.append(run, end - run);
    out.append('"');
}

// The key is written without escaping, so it must be a literal free of quotes, backslashes and
// control characters. "first" belongs to one object and has to start as true for each.
void writeKey(QByteArray &out, bool &first, const char *key)
{
    if (!first) out.append(',');
    first = false;
    out.append('"');
    out.append(key);
    out.append("\":");
}

void writeNumber(QByteArray &out, double d)
{
    // JSON has no form for NaN or infinity, and writing one would make the whole text unparsable.
    // On reading, the null is not a number, so the field is simply unset again.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The shortest digits that read back as the same double: 0.1 is written as 0.1, with no
    // rounding loss.
    out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
}

void member(QByteArray &out, bool &first, const char *key, const std::optional<QString> &v)
{
    // An unset value leaves out the key altogether, while a set but empty string is written as "".
    if (!v) return;
    writeKey(out, first, key);
    writeString(out, *v);
}

// Keeps an empty string as a value; only a missing key or another type gives none. Together with
// member() this lets an empty text survive saving and loading.
std::optional<QString> anyTextOrNone(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

}  // namespace

bool TurnRecord::ended() const { return turnEnded(state); }

std::optional<TurnRecord> TurnRecord::fromJson(const QJsonValue &v)
{
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    const QJsonValue state = o.value(QStringLiteral("state"));
    if (!state.isString() || state.toString().isEmpty()) return std::nullopt;
    TurnRecord r;
    // A state name this code does not know still gives a record, as "left"; only a missing, empty
    // or non-text state means there is no record at all.
    r.state = turnStateNamed(state.toString()).value_or(TurnState::left);
    r.end = json::nonEmptyStr(o, QStringLiteral("end"));
    r.runId = json::nonEmptyStr(o, QStringLiteral("run_id"));
    r.steps = o.value(QStringLiteral("steps")).toArray();
    r.usedTool = json::flag(o, QStringLiteral("used_tool"));
    const qint64 resumed = lenientInteger(o.value(QStringLiteral("resumed")));
    // Clamped while still 64 bits wide, so the narrowing to int cannot overflow: -3 becomes 0 and
    // 5000000000 becomes 1000000.
    r.resumed = int(std::clamp<qint64>(resumed, 0, 1'000'000));
    // Blank-free and without duplicates, in the order of first appearance: ["a","","b","a"] gives
    // a, b. A value that is not an array reads as an empty one.
    for (const QJsonValue &f : o.value(QStringLiteral("followups")).toArray())
        if (f.isString() && !f.toString().isEmpty() && !r.followups.contains(f.toString())) r.followups.append(f.toString());
    return r;
}

QJsonObject TurnRecord::toJson() const
{
    // "state" is written every time because fromJson refuses a record without it. The other fields
    // are left out at their defaults, which is what fromJson gives for a missing key.
    QJsonObject o{{QStringLiteral("state"), turnStateName(state)}};
    if (end) o.insert(QStringLiteral("end"), *end);
    if (runId) o.insert(QStringLiteral("run_id"), *runId);
    if (!steps.isEmpty()) o.insert(QStringLiteral("steps"), steps);
    if (usedTool) o.insert(QStringLiteral("used_tool"), true);
    if (resumed > 0) o.insert(QStringLiteral("resumed"), resumed);
    if (!followups.isEmpty()) o.insert(QStringLiteral("followups"), QJsonArray::fromStringList(followups));
    return o;
}

qint64 lenientInteger(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d)) return 0;
        // The bound is 2^63, one more than the largest qint64, which a double cannot hold exactly.
        // Converting a value at or beyond it would be undefined, so it is clamped first; smaller
        // ones drop their fraction towards zero, -2.9 giving -2.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
        return qint64(std::trunc(d));
    }
    if (v.isString()) {
        QString t = v.toString().trimmed();
        bool negative = false;
        if (t.startsWith(QLatin1Char('+')) || t.startsWith(QLatin1Char('-'))) {
            negative = t.startsWith(QLatin1Char('-'));
            t = t.mid(1);
        }
        // The sign was taken off above, and toLongLong would accept another one, so "+-5" is
        // refused here and gives 0. The hexadecimal branch repeats the check after its prefix for
        // the same reason.
        if (t.isEmpty() || t.startsWith(QLatin1Char('+')) || t.startsWith(QLatin1Char('-'))) return 0;
        bool ok = false;
        qint64 n = 0;
        // The sign stands before the prefix: "-0x10" parses 10 in base 16 as 16 and returns -16.
        if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
            const QString digits = t.mid(2);
            if (digits.isEmpty() || digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-')))
                return 0;
            n = digits.toLongLong(&ok, 16);
        } else {
            n = t.toLongLong(&ok, 10);
        }
        // Text does not clamp as numbers do: digits too large for qint64, like "12.5" or "abc",
        // give 0.
        if (!ok) return 0;
        return negative ? -n : n;
    }
    return 0;
}

ChatMessage ChatMessage::fromJson(const QJsonObject &o)
{
    ChatMessage m;
    m.role = json::str(o, QStringLiteral("role"), QStringLiteral("user"));
    m.content = json::str(o, QStringLiteral("content"));
    m.at = lenientInteger(o.value(QStringLiteral("at")));
    const QJsonValue images = o.value(QStringLiteral("images"));
    // An array without any strings still sets an empty list, unlike a missing one; writeJson
    // leaves out both, so the difference does not outlast a save.
    if (images.isArray()) {
        QStringList list;
        for (const QJsonValue &e : images.toArray())
            if (e.isString()) list.append(e.toString());
        m.images = list;
    }
    m.verdict = anyTextOrNone(o, QStringLiteral("verdict"));
    m.modelUsed = anyTextOrNone(o, QStringLiteral("model_used"));
    m.mentorModel = anyTextOrNone(o, QStringLiteral("mentor_model"));
    m.mentorConsulted = json::flag(o, QStringLiteral("mentor_consulted"));
    m.notice = json::flag(o, QStringLiteral("notice"));
    const QJsonValue confidence = o.value(QStringLiteral("confidence"));
    if (confidence.isDouble()) m.confidence = confidence.toDouble();
    m.clientTurnId = json::nonEmptyStr(o, QStringLiteral("client_turn_id"));
    m.userTurnId = json::nonEmptyStr(o, QStringLiteral("user_turn_id"));
    m.assistantTurnId = json::nonEmptyStr(o, QStringLiteral("assistant_turn_id"));
    m.transcript = json::nonEmptyStr(o, QStringLiteral("transcript"));
    m.server = json::nonEmptyStr(o, QStringLiteral("server"));
    m.runId = json::nonEmptyStr(o, QStringLiteral("run_id"));
    // Only user messages carry a turn record; one stored with any other role is ignored and is
    // gone after the next save.
    if (m.role == QLatin1String("user")) m.turn = TurnRecord::fromJson(o.value(QStringLiteral("turn")));
    return m;
}

// Appends one complete object and leaves what is already in the buffer alone, so callers can place
// it inside an array. Flags that are false are left out, which reads back as the same value.
void ChatMessage::writeJson(QByteArray &out) const
{
    bool first = true;
    out.append('{');
    writeKey(out, first, "role");
    writeString(out, role);
    writeKey(out, first, "content");
    writeString(out, content);
    writeKey(out, first, "at");
    out.append(QByteArray::number(at));
    if (images && !images->isEmpty()) {
        writeKey(out, first, "images");
        out.append('[');
        for (qsizetype i = 0; i < images->size(); ++i) {
            if (i) out.append(',');
            writeString(out, images->at(i));
        }
        out.append(']');
    }
    member(out, first, "verdict", verdict);
    member(out, first, "model_used", modelUsed);
    if (mentorConsulted) {
        writeKey(out, first, "mentor_consulted");
        out.append("true");
    }
    member(out, first, "mentor_model", mentorModel);
    if (confidence) {
        writeKey(out, first, "confidence");
        writeNumber(out, *confidence);
    }
    member(out, first, "client_turn_id", clientTurnId);
    member(out, first, "user_turn_id", userTurnId);
    member(out, first, "assistant_turn_id", assistantTurnId);
    member(out, first, "transcript", transcript);
    member(out, first, "server", server);
    member(out, first, "run_id", runId);
    if (notice) {
        writeKey(out, first, "notice");
        out.append("true");
    }
    if (turn) {
        writeKey(out, first, "turn");
        out.append(QJsonDocument(turn->toJson()).toJson(QJsonDocument::Compact));
    }
    out.append('}');
}

QJsonObject ChatMessage::toJson() const
{
    QByteArray text;
    writeJson(text);
    // Text that does not parse gives an empty object rather than an error.
    return json::parseAny(text).value_or(QJsonValue()).toObject();
}

Conversation Conversation::fromJson(const QJsonObject &o, int *droppedMessages)
{
    Conversation c;
    c.id = json::str(o, QStringLiteral("id"));
    c.title = json::str(o, QStringLiteral("title"), QStringLiteral("New chat"));
    c.workspace = json::optStr(o, QStringLiteral("workspace"));
    c.model = json::optStr(o, QStringLiteral("model"));
    c.pinned = json::flag(o, QStringLiteral("pinned"));
    c.updatedAt = lenientInteger(o.value(QStringLiteral("updatedAt")));
    const QJsonValue queued = o.value(QStringLiteral("queued"));
    // A queued entry counts only if its text is more than white space; otherwise the chat loads
    // with nothing queued.
    if (queued.isObject() && !json::str(queued.toObject(), QStringLiteral("text")).trimmed().isEmpty())
        c.queued = queued.toObject();
    // Entries without a path are left out silently and do not add to the dropped count, which is
    // about messages alone.
    for (const QJsonValue &f : o.value(QStringLiteral("files")).toArray())
        if (f.isObject() && !json::str(f.toObject(), QStringLiteral("path")).isEmpty()) c.files.append(f.toObject());
    int dropped = 0;
    const QJsonValue messages = o.value(QStringLiteral("messages"));
    if (messages.isArray()) {
        const QJsonArray list = messages.toArray();
        c.messages.reserve(list.size());
        QList<LegacyMark> marks;
        for (const QJsonValue &e : list) {
            if (!e.isObject()) {
                ++dropped;
                continue;
            }
            const QJsonObject m = e.toObject();
            const bool stopped = json::flag(m, QStringLiteral("stopped"));
            // The index is taken before the append and counts kept messages, not positions in the
            // stored list. If entry 0 is no object and entry 1 is marked, the mark gets index 0,
            // which is where that message lands.
            if (stopped || json::flag(m, QStringLiteral("unreached")))
                marks.append(LegacyMark{int(c.messages.size()), stopped});
            c.messages.append(ChatMessage::fromJson(m));
        }
        // Runs once the list is complete, since the marks refer to messages by index; adding or
        // removing messages before this call would shift them.
        adoptLegacyMarks(c.messages, marks);
    } else if (!messages.isUndefined() && !messages.isNull()) {
        // A "messages" value of the wrong type counts as one loss, however much it held; a missing
        // or null one is just an empty chat.
        ++dropped;
    }
    // The count is optional, so callers that do not need it pass null.
    if (droppedMessages) *droppedMessages = dropped;
    return c;
}

void Conversation::writeJson(QByteArray &out) const
{
    bool first = true;
    out.append('{');
    writeKey(out, first, "id");
    writeString(out, id);
    writeKey(out, first, "title");
    writeString(out, title);
    member(out, first, "workspace", workspace);
    member(out, first, "model", model);
    if (pinned) {
        writeKey(out, first, "pinned");
        out.append("true");
    }
    writeKey(out, first, "updatedAt");
    out.append(QByteArray::number(updatedAt));
    if (queued) {
        writeKey(out, first, "queued");
        out.append(QJsonDocument(*queued).toJson(QJsonDocument::Compact));
    }
    if (!files.isEmpty()) {
        writeKey(out, first, "files");
        out.append('[');
        for (qsizetype i = 0; i < files.size(); ++i) {
            // The separator goes before each element but the first, so no trailing comma can
            // appear, which JSON forbids.
            if (i) out.append(',');
            out.append(QJsonDocument(files.at(i)).toJson(QJsonDocument::Compact));
        }
        out.append(']');
    }
    writeKey(out, first, "messages");
    out.append('[');
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (i) out.append(',');
        messages.at(i).writeJson(out);
    }
    out.append("]}");
}

QJsonObject Conversation::toJson() const
{
    QByteArray text;
    writeJson(text);
    return json::parseAny(text).value_or(QJsonValue()).toObject();
}

// No chats give "[]", still a valid document. Everything is built in memory, so the caller gets
// the full text or nothing to store.
QByteArray encodeConversations(const QList<Conversation> &chats)
{
    QByteArray out;
    out.append('[');
    for (qsizetype i = 0; i < chats.size(); ++i) {
        if (i) out.append(',');
        chats.at(i).writeJson(out);
    }
    out.append(']');
    return out;
}

}  // namespace qv
