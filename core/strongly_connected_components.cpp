/*
 * Splits a directed graph into groups of mutually reachable nodes with an iterative depth-first
 * search. The outer loop seeds the search, the inner loop deepens or finishes the node at the back
 * of queue, and finished nodes sit in waiting until the root of their component claims them. The
 * preorder numbers drive both the low links and that claim.
 */
#include "core/strongly_connected_components.h"

#include <algorithm>

namespace nubrix {

NodeGroups strongly_connected_components(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    NodeGroups groups;
    groups.members.reserve(n);
    // preorder 0: not visited yet; numbers start at 1 as networkx's do.
    std::vector<uint32_t> preorder(n, 0), lowlink(n, 0), cursor(n, 0);
    std::vector<uint8_t> found(n, 0);
    std::vector<uint32_t> queue, waiting;
    uint32_t counter = 0;
    for (uint32_t v = 0; v < n; ++v) cursor[v] = offsets[v];
    for (uint32_t source = 0; source < n; ++source) {
        if (found[source]) continue;
        queue.assign(1, source);
        while (!queue.empty()) {
            // The node stays on queue while its descendants are searched, so queue holds the
            // current path and is used from the back.
            const uint32_t v = queue.back();
            if (preorder[v] == 0) preorder[v] = ++counter;
            bool done = true;
            while (cursor[v] < offsets[v + 1]) {
                const uint32_t w = targets[cursor[v]++];
                if (preorder[w] == 0) {
                    queue.push_back(w);
                    done = false;
                    break;
                }
            }
            if (!done) continue;
            uint32_t low = preorder[v];
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                if (found[w]) continue;
                // A larger preorder means w was reached after v and is already finished, so its
                // lowlink is final. Otherwise w's own number is used.
                low = std::min(low, preorder[w] > preorder[v] ? lowlink[w] : preorder[w]);
            }
            lowlink[v] = low;
            queue.pop_back();
            if (low == preorder[v]) {
                groups.members.push_back(v);
                found[v] = 1;
                // In the cycle 0->1->2->0 the preorders are 1, 2, 3 and waiting becomes [2, 1], so
                // root 0 emits 0, 1, 2.
                while (!waiting.empty() && preorder[waiting.back()] > preorder[v]) {
                    const uint32_t k = waiting.back();
                    waiting.pop_back();
                    found[k] = 1;
                    groups.members.push_back(k);
                }
                groups.offsets.push_back(static_cast<uint32_t>(groups.members.size()));
            } else {
                waiting.push_back(v);
            }
        }
    }
    return groups;
}

}  // namespace nubrix
