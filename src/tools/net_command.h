#pragma once
// net_command: one raw message to a local application's command socket over TCP,
// answered by the first whole JSON value the peer sends, its close, or the end of
// its silence (the idle rule).

#include "tools/executor.h"
#include "tools/tool_result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace qv {

// The loopback host name used as the default host.
inline constexpr const char *kNetDefaultHost = "localhost";
inline constexpr qsizetype kNetOutputMax = 20'000;
// What is read of one answer at most: a small multiple of what is kept, and always
// enough bytes for the kept characters (a UTF-16 unit takes at most 3 bytes of UTF-8).
inline constexpr qsizetype kNetReadMax = 4 * kNetOutputMax;

// The tool description announced to the appliance (members in order, compact JSON).
QByteArray netCommandSchemaJson();
QJsonObject netCommandSchema();

// The buffer decoded as UTF-8 with malformed sequences replaced; none when empty.
std::optional<QString> netRaw(const QByteArray &buffer);
// The decoded text when the buffer holds exactly one JSON value (white space around allowed).
std::optional<QString> netCompleteJson(const QByteArray &buffer);

// Follows a growing answer byte by byte and tells when it could be one whole JSON
// value, so the whole text is parsed once, not after every piece. Once the answer
// can never become one value (two values, a broken one, a stray character), it
// says so for good.
class JsonValueWatch {
public:
    // The bytes that came after those fed before.
    void feed(QByteArrayView piece);
    // After a feed: the text received so far when it is one whole JSON value.
    std::optional<QString> whole(const QByteArray &buffer);
    bool hopeless() const { return m_phase == Phase::Dead; }

private:
    enum class Phase { Before, Container, String, Number, Literal, After, Dead };
    void startValue(char c);
    void number(char c);
    Phase m_phase = Phase::Before;
    qsizetype m_depth = 0;
    bool m_inString = false, m_escape = false;
    int m_numberState = 0;
    QByteArray m_literal;
    bool m_checked = false;
};

struct NetLimits {
    qint64 idleMs = 12'000;
};

QCoro::Task<ToolExecResult> netCommand(QJsonObject args, NetLimits limits = {});

// The executor's handler of net_command.
QCoro::Task<ToolExecResult> netCommandTool(ToolCall call);

}  // namespace qv
