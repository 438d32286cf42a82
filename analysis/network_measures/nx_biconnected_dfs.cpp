/*
 * Walks the graph depth first from each undiscovered node and reports either cut nodes or the
 * edges of each biconnected component. An explicit stack replaces recursion, so long paths cannot
 * exhaust the call stack. Discovery times and low values, the earliest discovery reached through
 * back edges, decide the result as each child finishes. Links must be stored in both directions.
 */
#include "analysis/network_measures/nx_biconnected_dfs.h"

#include <algorithm>

namespace nubrix {

namespace {

// `parent` is the node being expanded and `grandparent` the one it was reached from; a root holds
// itself in both.
struct Frame {
    uint32_t grandparent;
    uint32_t parent;
    uint32_t next;  // the CSR entry of the parent's next child
};

}  // namespace

BiconnectedDfs nx_biconnected_dfs(const ArrayGraph& graph, bool components) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    constexpr uint32_t kUnseen = INVALID_NODE;
    std::vector<uint32_t> discovery(n, kUnseen), low(n, 0);
    std::vector<uint64_t> tree_edge_at(components ? n : 0, 0);  // edge stack length when the tree edge into the node was pushed
    std::vector<uint32_t> edge_stack;  // pairs (parent, child)
    std::vector<Frame> stack;
    BiconnectedDfs out;
    if (components) out.component_offsets.push_back(0);
    uint32_t clock = 0;
    // Moves out the edges stacked since the child's tree edge, leaving those of the enclosing
    // component for a later call.
    auto yield_component = [&](uint32_t child) {
        const std::size_t from = static_cast<std::size_t>(tree_edge_at[child]) * 2;
        out.edge_ends.insert(out.edge_ends.end(), edge_stack.begin() + static_cast<std::ptrdiff_t>(from),
                             edge_stack.end());
        edge_stack.resize(from);
        out.component_offsets.push_back(out.edge_ends.size() / 2);
    };
    for (uint32_t start = 0; start < n; ++start) {
        if (discovery[start] != kUnseen) continue;
        discovery[start] = low[start] = clock++;
        uint32_t root_children = 0;
        edge_stack.clear();
        stack.assign(1, Frame{start, start, offsets[start]});
        while (!stack.empty()) {
            Frame& top = stack.back();
            // Copied because the push below may reallocate the stack and invalidate `top`.
            const uint32_t grandparent = top.grandparent, parent = top.parent;
            if (top.next < offsets[parent + 1]) {
                const uint32_t child = targets[top.next++];
                // Skips the link just followed, parallel copies included, so it never counts as a
                // back edge.
                if (grandparent == child) continue;
                if (discovery[child] != kUnseen) {
                    // Seen from its earlier end, the same link leads to a later discovery and is
                    // not recorded twice.
                    if (discovery[child] <= discovery[parent]) {  // back edge
                        low[parent] = std::min(low[parent], discovery[child]);
                        if (components) {
                            edge_stack.push_back(parent);
                            edge_stack.push_back(child);
                        }
                    }
                } else {
                    low[child] = discovery[child] = clock++;
                    if (components) {
                        tree_edge_at[child] = edge_stack.size() / 2;
                        edge_stack.push_back(parent);
                        edge_stack.push_back(child);
                    }
                    stack.push_back(Frame{parent, child, offsets[child]});
                }
                continue;
            }
            stack.pop_back();
            if (stack.size() > 1) {
                // On the path 0-1-2, finishing 2 compares low 2 with node 1's discovery 1, so 1 is
                // a cut node. A node is appended once per such child and can repeat.
                if (low[parent] >= discovery[grandparent]) {
                    if (components) yield_component(parent);
                    else out.cut_nodes.push_back(grandparent);
                }
                low[grandparent] = std::min(low[parent], low[grandparent]);
            } else if (!stack.empty()) {
                // Nothing is discovered before the root, so every child of it closes a component,
                // and it is a cut node only with two or more.
                ++root_children;
                if (components) yield_component(parent);
            }
        }
        if (!components && root_children > 1) out.cut_nodes.push_back(start);
    }
    return out;
}

}  // namespace nubrix
