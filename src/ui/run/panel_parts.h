#pragma once
// Moved to ui/widgets/panel_parts.h, where the shared widgets live; kept so code written
// against the old path still builds. Include ui/widgets/panel_parts.h.
#include "ui/widgets/panel_parts.h"
