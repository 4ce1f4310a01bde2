#pragma once
// Moved to core/conversation.h (plain records belong to the core layer); kept so
// code written against the old path still builds. Include core/conversation.h.
#include "core/conversation.h"
