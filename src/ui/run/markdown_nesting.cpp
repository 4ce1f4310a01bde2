#include "ui/run/markdown_nesting.h"

#include <vector>

namespace qv {

namespace {

bool isBlockContainer(cmark_node *node)
{
    const cmark_node_type t = cmark_node_get_type(node);
    return t == CMARK_NODE_BLOCK_QUOTE || t == CMARK_NODE_LIST;
}

bool isInlineContainer(cmark_node *node)
{
    const cmark_node_type t = cmark_node_get_type(node);
    if (t == CMARK_NODE_EMPH || t == CMARK_NODE_STRONG || t == CMARK_NODE_LINK || t == CMARK_NODE_IMAGE)
        return true;
    // Extension nodes (strikethrough) sit among the inlines too.
    return (t & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE && cmark_node_first_child(node) != nullptr;
}

// Puts the node's children where it was, in order, and frees it. A list gives
// up its items' contents, so that nothing of the text is lost. Gives the first
// node put in its place, or the node after it when it had none.
cmark_node *dissolve(cmark_node *node)
{
    const bool list = cmark_node_get_type(node) == CMARK_NODE_LIST;
    cmark_node *after = cmark_node_next(node);
    cmark_node *first = nullptr;
    while (cmark_node *child = cmark_node_first_child(node)) {
        if (list) {
            while (cmark_node *inner = cmark_node_first_child(child)) {
                // A node its new parent cannot hold is dropped rather than kept forever.
                if (!cmark_node_insert_before(node, inner)) cmark_node_free(inner);
                else if (!first) first = inner;
            }
            cmark_node_free(child);  // the emptied item
        } else {
            if (!cmark_node_insert_before(node, child)) cmark_node_free(child);
            else if (!first) first = child;
        }
    }
    cmark_node_free(node);
    return first ? first : after;
}

}  // namespace

void flattenDeepNesting(cmark_node *root)
{
    if (!root) return;
    // Each entry: the first child left to visit of a node, with the depths the node stands at.
    struct Level {
        cmark_node *next;
        int blocks;
        int inlines;
    };
    std::vector<Level> stack{{cmark_node_first_child(root), 0, 0}};
    while (!stack.empty()) {
        Level &top = stack.back();
        cmark_node *node = top.next;
        if (!node) {
            stack.pop_back();
            continue;
        }
        const bool block = isBlockContainer(node);
        const bool inl = !block && isInlineContainer(node);
        if ((block && top.blocks >= kMaxBlockNesting) || (inl && top.inlines >= kMaxInlineNesting)) {
            // Its children take its place and are visited at this same depth.
            top.next = dissolve(node);
            continue;
        }
        top.next = cmark_node_next(node);
        if (cmark_node_first_child(node)) {
            const int blocks = top.blocks + (block ? 1 : 0);
            const int inlines = top.inlines + (inl ? 1 : 0);
            stack.push_back({cmark_node_first_child(node), blocks, inlines});
        }
    }
}

}  // namespace qv
