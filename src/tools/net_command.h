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

// The tool description announced to the appliance (members in order, compact JSON).
QByteArray netCommandSchemaJson();
QJsonObject netCommandSchema();

// The buffer decoded as UTF-8 with malformed sequences replaced; none when empty.
std::optional<QString> netRaw(const QByteArray &buffer);
// The decoded text when the buffer holds exactly one JSON value (white space around allowed).
std::optional<QString> netCompleteJson(const QByteArray &buffer);

struct NetLimits {
    qint64 idleMs = 12'000;
};

QCoro::Task<ToolExecResult> netCommand(QJsonObject args, NetLimits limits = {});

// The executor's handler of net_command.
QCoro::Task<ToolExecResult> netCommandTool(ToolCall call);

}  // namespace qv
