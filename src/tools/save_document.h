#pragma once
// save_document: fetches a document the agent made on the appliance (an address
// such as /api/artifacts/…) with the session token and saves its bytes in the workspace.

#include "tools/executor.h"

namespace qv {

QCoro::Task<ToolExecResult> saveDocumentTool(ToolCall call);

}  // namespace qv
