/*
 * Splits the nodes into components by breadth-first search, writing them all into one flat member
 * array with an end offset for each component. That array is also the search queue, so discovery
 * order is the output order.
 */
#include "core/bfs_components.h"

#include <stdexcept>
#include <string>

namespace nubrix {

NodeGroups bfs_components(const ArrayGraph& adjacency, const ArrayGraph* also, const char* operation) {
    const uint32_t n = adjacency.node_count();
    if (also != nullptr && also->node_count() != n)
        throw std::invalid_argument(std::string(operation) + ": both graphs must have the same node count");
    NodeGroups groups;
    groups.members.reserve(n);
    groups.offsets.reserve(n + 1u);
    std::vector<uint8_t> seen(n, 0);
    const ArrayGraph* graphs[2] = {&adjacency, also};
    for (uint32_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        seen[start] = 1;
        // The members appended so far double as the queue.
        std::size_t next = groups.members.size();
        groups.members.push_back(start);
        while (next < groups.members.size()) {
            const uint32_t v = groups.members[next++];
            for (const ArrayGraph* g : graphs) {
                if (g == nullptr) continue;
                const uint32_t* offsets = g->offsets().data();
                const uint32_t* targets = g->targets().data();
                for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                    const uint32_t w = targets[e];
                    if (seen[w]) continue;
                    // Marking on discovery rather than on expansion keeps a node reached through
                    // parallel edges, or through both graphs, from being appended twice.
                    seen[w] = 1;
                    groups.members.push_back(w);
                }
            }
        }
        // The member count so far ends this component: with a single edge pair 0-2 among three
        // nodes, the members are 0, 2, 1 and the ends pushed are 2 and 3.
        groups.offsets.push_back(static_cast<uint32_t>(groups.members.size()));
    }
    return groups;
}

}  // namespace nubrix
