/*
 * Keeps one shared context, created with empty fields on first use.
 */
#include "state/app_context.h"

namespace qv {

AppContext &appContext()
{
    static AppContext context;
    return context;
}

}  // namespace qv
