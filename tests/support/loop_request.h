#pragma once
// The plain run request the stream tests start their runs with: one message, tools
// asked for, the client's tools offered, a fixed turn id.

#include "core/models.h"

namespace qv::test {

inline AgentLoopRequest loopRequest()
{
    AgentLoopRequest r;
    r.message = QStringLiteral("hello");
    r.approvalMode = QStringLiteral("ask");
    r.clientMachineTools = clientMachineTools();
    r.clientTurnId = QStringLiteral("ct-0000000000000001");
    return r;
}

}  // namespace qv::test
