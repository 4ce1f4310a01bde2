/*
 * Updates the follow state per scroll change: at offset 900 of 1000 the gap is 100, so only a move
 * up lets go.
 */
#include "present/follow_policy.h"

namespace qv {

FollowState onScroll(const FollowState &state, bool attached, int offset, int maxOffset)
{
    if (!attached) return state;
    FollowState next = state;
    const int gap = maxOffset - offset;
    if (gap < kFollowThreshold) next.following = true;
    else if (state.lastOffset && offset < *state.lastOffset) next.following = false;
    next.lastOffset = offset;
    return next;
}

}  // namespace qv
