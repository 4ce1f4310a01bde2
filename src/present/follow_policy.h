#pragma once
// The rule by which a thread follows its newest content: within 90 logical pixels of
// the end it follows, a move up farther away lets go, a move down farther away keeps
// whatever it was.

#include <optional>

namespace qv {

inline constexpr int kFollowThreshold = 90;

struct FollowState {
    bool following = true;
    std::optional<int> lastOffset;  // the offset seen at the last change
    bool operator==(const FollowState &) const = default;
};

// The state after a change of the scroll position. Without an attached scrolling view
// nothing changes.
FollowState onScroll(const FollowState &state, bool attached, int offset, int maxOffset);

}  // namespace qv
