#pragma once
// How long a test waits at most for the event it needs. The bound only stops a test
// that would otherwise hang: a passing test never waits it out. It is generous
// because a machine with two cores running sanitized programs side by side can take
// many seconds for what takes a blink at rest.

namespace qv::test {

inline constexpr int kWaitBoundMs = 60'000;

}  // namespace qv::test
