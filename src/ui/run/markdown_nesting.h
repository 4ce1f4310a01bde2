#pragma once
// A cap on how deeply markdown nests. Quotes and lists each draw as a nested
// frame or indent, and emphasis, links and the like as nested formats: an answer
// of thousands of "> " would otherwise nest as many frames (more than the text
// layout survives) and as many levels of the builders' walks. Levels below the
// cap are drawn flat: a container that deep gives way to its children.

#include <cmark-gfm.h>

namespace qv {

// Quotes and lists inside one another, at most.
inline constexpr int kMaxBlockNesting = 12;
// Inline formats (emphasis, strong, links, ...) inside one another, at most.
inline constexpr int kMaxInlineNesting = 16;

// Replaces every container deeper than the caps by its children, in place, with
// an explicit stack (no recursion, whatever the depth of the tree).
void flattenDeepNesting(cmark_node *root);

}  // namespace qv
