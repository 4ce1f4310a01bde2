#pragma once
// The clock is a platform layer now (platform/clock.h); kept so code written
// against the old path still builds. Include platform/clock.h.
#include "platform/clock.h"
