#pragma once
// Moved to ui/widgets/copy_button.h, where the shared widgets live; kept so code written
// against the old path still builds. Include ui/widgets/copy_button.h.
#include "ui/widgets/copy_button.h"
