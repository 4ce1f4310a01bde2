#pragma once
// The server-sent frames of a run stream: the splitter that checks the body as
// strict UTF-8 and cuts it into frames, the reader of one frame, and the text of
// a refused start. Plain functions over bytes and texts, no network and no event
// loop: LoopRun feeds them what it reads.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace qv {

// The frames completed by one feed of a FrameSplitter: the frame begun in earlier
// bytes, if one ended here, then spans of one block of bytes.
struct FrameBlock {
    bool hasHead = false;
    QByteArray head;
    QByteArray bytes;
    QList<std::pair<qsizetype, qsizetype>> spans;  // start and length of each frame

    qsizetype size() const { return spans.size() + (hasHead ? 1 : 0); }
    bool isEmpty() const { return size() == 0; }
    QByteArrayView frame(qsizetype i) const
    {
        if (hasHead && i-- == 0) return head;
        return QByteArrayView(bytes.constData() + spans.at(i).first, spans.at(i).second);
    }
};

// The body's bytes checked as strict UTF-8 (a sequence may be split across
// chunks) and cut into frames at "\n\n" only; the unfinished tail stays buffered.
// Frames stay UTF-8 bytes: the check is the same as decoding the body, without
// making text of all of it. A byte order mark at the start of the body is dropped,
// as decoding does.
class FrameSplitter {
public:
    // The largest frame kept while it is unfinished; a frame that grows past it
    // ends the splitting as bad bytes do, with tooLarge() true, and what was
    // buffered of it is let go.
    static constexpr qsizetype kDefaultFrameLimit = qsizetype(32) * 1024 * 1024;
    explicit FrameSplitter(qsizetype frameLimit = kDefaultFrameLimit) : m_frameLimit(frameLimit) {}

    // The frames completed by these bytes, in order. Bytes that are not UTF-8 end
    // the splitting: the frames completed before them are still given, failed()
    // becomes true, and later calls give nothing.
    QByteArrayList feed(QByteArrayView bytes);
    // The same, as one block; the block shares the bytes (its frames are views
    // into them) rather than copying them, but for a frame begun earlier.
    FrameBlock take(QByteArray bytes);
    bool failed() const { return m_failed; }
    // The splitting ended on a frame larger than the limit (failed() is true too).
    bool tooLarge() const { return m_tooLarge; }
    qsizetype frameLimit() const { return m_frameLimit; }
    // The bytes held for the unfinished frame.
    qsizetype buffered() const { return m_buffer.size() - m_begin; }
    // The unfinished frame checked so far (without a split sequence at its end).
    QByteArrayView tail() const;

private:
    FrameBlock split();  // after bytes were added to m_buffer

    QByteArray m_buffer;          // the unfinished frame from m_begin on
    qsizetype m_begin = 0;        // bytes before it were handed out already
    qsizetype m_checked = 0;      // m_buffer[m_begin, m_checked) is whole UTF-8
    qsizetype m_searchFrom = 0;   // where the next search for "\n\n" starts
    bool m_startSeen = false;     // the body's first sequence was looked at (mark)
    bool m_failed = false;
    bool m_tooLarge = false;
    qsizetype m_frameLimit;
};

struct SseFrame {
    QString event;  // "message" unless an "event:" line names another
    QJsonValue data;
};
// One frame (UTF-8): none when it has no data lines.
std::optional<SseFrame> parseFrame(QByteArrayView frame);

// One frame cut into its lines, its data not read yet: what parseFrame reads.
struct SseFrameText {
    bool named = false;        // an "event:" line came
    QByteArrayView eventName;  // the last "event:" line's value as written
    // The data lines joined with "\n": a view into the frame when there is one
    // line, else into `joined` (its copies share the bytes).
    QByteArrayView data;
    QByteArray joined;

    // "message" unless an "event:" line names another (trimmed).
    QString event() const;
    // The same as UTF-8, without making text of an ASCII name; `spare` holds the
    // bytes when they had to be made.
    QByteArrayView eventBytes(QByteArray &spare) const;
};
// None when the frame has no data lines.
std::optional<SseFrameText> cutFrame(QByteArrayView frame);
// A frame's data text read: an object or a list, another JSON value, else the text
// itself (also a text whose parsed form would cost more than parseLimitBytes()).
QJsonValue readFrameData(QByteArrayView text);
// A frame that is empty or only white space (no heartbeat).
bool isBlankFrame(QByteArrayView frame);

// The text of a refused start: the answer's "detail" text, else "stream failed".
QString streamFailure(const QString &body);

}  // namespace qv
