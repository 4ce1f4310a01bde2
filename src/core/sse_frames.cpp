#include "core/sse_frames.h"

#include "core/answer_bounds.h"
#include "core/api_text.h"
#include "core/json_util.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How many bytes at the end of [from, end) are the start of a sequence that the
// next bytes may complete (0 when the last sequence is whole or cannot be whole).
qsizetype splitSequenceLength(const char *from, const char *end)
{
    for (const char *p = end - 1; p >= from && end - p <= 4; --p) {
        const auto b = static_cast<unsigned char>(*p);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte
        const qsizetype want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return (b >= 0xC0 && b <= 0xF7 && end - p < want) ? end - p : 0;
    }
    return 0;
}

// The next "\n\n" at or after from, or -1.
qsizetype findSeparator(const QByteArray &buffer, qsizetype from)
{
    const char *const data = buffer.constData();
    const qsizetype size = buffer.size();
    while (from + 1 < size) {
        const void *hit = std::memchr(data + from, '\n', size_t(size - from - 1));
        if (!hit) return -1;
        const qsizetype at = static_cast<const char *>(hit) - data;
        if (data[at + 1] == '\n') return at;
        from = at + 2;  // data[at + 1] is not a line feed, so no pair starts there
    }
    return -1;
}

}  // namespace

QByteArrayList FrameSplitter::feed(QByteArrayView bytes)
{
    const FrameBlock block = take(bytes.toByteArray());
    QByteArrayList frames;
    frames.reserve(block.size());
    for (qsizetype i = 0; i < block.size(); ++i) frames.append(block.frame(i).toByteArray());
    return frames;
}

FrameBlock FrameSplitter::take(QByteArray bytes)
{
    if (m_failed || bytes.isEmpty()) return {};
    if (m_buffer.size() == m_begin) {
        // Nothing unfinished: the frames are cut straight from these bytes.
        m_buffer = std::move(bytes);
        m_begin = m_checked = m_searchFrom = 0;
        return split();
    }
    // A frame begun earlier: only its end is copied to it, when it ends here and
    // whole frames follow (after the body's start was looked at).
    qsizetype end = -1;
    if (m_startSeen) {
        if (m_buffer.endsWith('\n') && bytes.startsWith('\n')) end = 1;
        else if (const qsizetype at = bytes.indexOf("\n\n"); at >= 0) end = at + 2;
    }
    if (end < 0 || end == bytes.size()) {
        m_buffer.append(bytes);
        return split();
    }
    m_buffer.append(bytes.constData(), end);
    FrameBlock head = split();  // that one frame, or bad bytes
    if (m_failed) return head;
    if (head.isEmpty()) {
        m_buffer.append(bytes.constData() + end, bytes.size() - end);
        return split();
    }
    m_buffer = std::move(bytes);
    m_begin = m_checked = m_searchFrom = end;
    FrameBlock frames = split();
    frames.hasHead = true;
    frames.head = head.frame(0).toByteArray();
    return frames;
}

FrameBlock FrameSplitter::split()
{
    FrameBlock frames;
    const char *data = m_buffer.constData();
    // Check the new whole sequences; a sequence split at the end waits for the next bytes.
    const qsizetype checkEnd = m_buffer.size() - splitSequenceLength(data + m_checked, data + m_buffer.size());
    qsizetype goodEnd = checkEnd;  // frames may end up to here
    if (checkEnd > m_checked && !QByteArrayView(data + m_checked, checkEnd - m_checked).isValidUtf8()) {
        // Keep the frames that end before the bad bytes: check frame by frame
        // (each piece starts and ends on a sequence boundary while it is good).
        m_failed = true;
        goodEnd = m_checked;
        for (qsizetype from = m_searchFrom;;) {
            const qsizetype at = findSeparator(m_buffer, from);
            if (at < 0 || at + 2 > checkEnd) break;
            if (!QByteArrayView(data + goodEnd, at + 2 - goodEnd).isValidUtf8()) break;
            goodEnd = at + 2;
            from = at + 2;
        }
    }
    if (!m_startSeen && goodEnd > 0) {
        // The body's first sequence is in: drop a byte order mark, as decoding does.
        m_startSeen = true;
        if (m_buffer.startsWith("\xEF\xBB\xBF")) {
            m_buffer.remove(0, 3);
            data = m_buffer.constData();
            goodEnd -= 3;
        }
    }
    qsizetype start = m_begin;
    for (;;) {
        const qsizetype at = findSeparator(m_buffer, std::max(m_searchFrom, start));
        if (at < 0 || at + 2 > goodEnd) break;
        if (at - start > m_frameLimit) {
            // A whole frame past the limit ends the splitting as well.
            m_failed = m_tooLarge = true;
            break;
        }
        frames.spans.append({start, at - start});
        start = at + 2;
    }
    if (m_failed) {
        if (start > m_begin) frames.bytes = std::move(m_buffer);
        m_buffer = QByteArray();
        m_begin = m_checked = m_searchFrom = 0;
        return frames;
    }
    if (start > m_begin) {
        // The block keeps the buffer (the frames are most of it); the unfinished
        // tail starts the next one.
        QByteArray rest(data + start, m_buffer.size() - start);
        frames.bytes = std::exchange(m_buffer, std::move(rest));
        m_begin = 0;
        m_checked = goodEnd - start;
    } else {
        m_checked = goodEnd;
    }
    // A separator may straddle this tail and the next bytes.
    m_searchFrom = std::max<qsizetype>(m_begin, m_checked - 1);
    if (m_buffer.size() - m_begin > m_frameLimit) {
        // The frames before it are still given; the frame itself is dropped.
        m_failed = m_tooLarge = true;
        m_buffer = QByteArray();
        m_begin = m_checked = m_searchFrom = 0;
    }
    return frames;
}

QByteArrayView FrameSplitter::tail() const { return QByteArrayView(m_buffer.constData() + m_begin, m_checked - m_begin); }

bool isBlankFrame(QByteArrayView frame)
{
    for (const char c : frame) {
        if (isAsciiSpace(c)) continue;
        if (static_cast<unsigned char>(c) < 0x80) return false;
        // White space beyond ASCII (a no-break space, ...): as text trimming sees it.
        return QString::fromUtf8(frame).trimmed().isEmpty();
    }
    return true;
}

std::optional<SseFrameText> cutFrame(QByteArrayView frame)
{
    SseFrameText f;
    QByteArrayView firstData;
    int dataLines = 0;
    for (qsizetype pos = 0; pos <= frame.size();) {
        const char *nl = static_cast<const char *>(std::memchr(frame.data() + pos, '\n', size_t(frame.size() - pos)));
        const qsizetype lineEnd = nl ? nl - frame.data() : frame.size();
        const QByteArrayView line = frame.sliced(pos, lineEnd - pos);
        pos = lineEnd + 1;
        if (line.startsWith("event:")) {
            f.eventName = line.sliced(6);
            f.named = true;
        } else if (line.startsWith("data:")) {
            QByteArrayView rest = line.sliced(5);
            if (rest.startsWith(' ')) rest = rest.sliced(1);
            if (dataLines == 0) {
                firstData = rest;
            } else {
                if (dataLines == 1) f.joined = firstData.toByteArray();
                f.joined.append('\n').append(rest);
            }
            ++dataLines;
        }
    }
    if (dataLines == 0) return std::nullopt;
    f.data = dataLines == 1 ? firstData : QByteArrayView(f.joined);
    return f;
}

QString SseFrameText::event() const
{
    return named ? QString::fromUtf8(eventName).trimmed() : QStringLiteral("message");
}

QByteArrayView SseFrameText::eventBytes(QByteArray &spare) const
{
    if (!named) return "message";
    qsizetype from = 0;
    qsizetype to = eventName.size();
    for (const char c : eventName) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // White space beyond ASCII may end the name: trimmed as text.
            spare = event().toUtf8();
            return spare;
        }
    }
    while (from < to && isAsciiSpace(eventName[from])) ++from;
    while (to > from && isAsciiSpace(eventName[to - 1])) --to;
    return eventName.sliced(from, to - from);
}

QJsonValue readFrameData(QByteArrayView text)
{
    // A frame whose parsed form would cost more than any answer may is not parsed:
    // it stays its text, as what is not JSON does.
    if (jsonParseCost(text) > parseLimitBytes()) return QString::fromUtf8(text);
    // An object or a list parses straight from the bytes; other values go through
    // the general reader, and what is not JSON is the text itself.
    qsizetype first = 0;
    while (first < text.size() && isAsciiSpace(text[first])) ++first;
    if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
        if (error.error == QJsonParseError::NoError) return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    if (auto parsed = json::parseAny(text.toByteArray())) return *parsed;
    return QString::fromUtf8(text);
}

std::optional<SseFrame> parseFrame(QByteArrayView frame)
{
    const std::optional<SseFrameText> text = cutFrame(frame);
    if (!text) return std::nullopt;
    return SseFrame{text->event(), readFrameData(text->data)};
}

QString streamFailure(const QString &body)
{
    static const QString fallback = QStringLiteral("stream failed");
    if (body.trimmed().isEmpty()) return fallback;
    const auto parsed = parsedAnswerTextIfAny(body.toUtf8());
    if (parsed && parsed->isObject()) {
        const QJsonValue detail = parsed->toObject().value(QLatin1String("detail"));
        if (json::isPresent(detail)) {
            const QString text = detailText(detail).trimmed();
            if (!text.isEmpty()) return text;
        }
    }
    return fallback;
}

}  // namespace qv
