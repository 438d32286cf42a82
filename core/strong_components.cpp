#include "core/strong_components.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace nubrix {

std::vector<uint32_t> strong_component_labels(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    constexpr uint32_t kUnvisited = INVALID_NODE;

    // index[u]: the order in which u was first reached; low[u]: the smallest index
    // reachable from u's subtree through at most one edge back into the stack.
    std::vector<uint32_t> index(n, kUnvisited);
    std::vector<uint32_t> low(n, 0);
    std::vector<uint32_t> label(n, kUnvisited);
    std::vector<uint32_t> stack;      // Tarjan's stack of nodes of open components
    // The depth-first path: a node and the position of the next edge to follow.
    std::vector<std::pair<uint32_t, uint32_t>> path;
    uint32_t next_index = 0;
    uint32_t components = 0;

    for (uint32_t root = 0; root < n; ++root) {
        if (index[root] != kUnvisited) continue;
        index[root] = low[root] = next_index++;
        stack.push_back(root);
        path.emplace_back(root, offsets[root]);
        while (!path.empty()) {
            auto& [u, next_edge] = path.back();
            if (next_edge < offsets[u + 1]) {
                const uint32_t v = targets[next_edge++];
                if (index[v] == kUnvisited) {
                    index[v] = low[v] = next_index++;
                    stack.push_back(v);
                    path.emplace_back(v, offsets[v]);  // invalidates u and next_edge
                } else if (label[v] == kUnvisited) {   // on the stack: in an open component
                    low[u] = std::min(low[u], index[v]);
                }
                continue;
            }
            const uint32_t done = u;
            path.pop_back();
            if (!path.empty()) low[path.back().first] = std::min(low[path.back().first], low[done]);
            if (low[done] != index[done]) continue;
            // `done` is the root of a component: everything above it on the stack.
            uint32_t w;
            do {
                w = stack.back();
                stack.pop_back();
                label[w] = components;
            } while (w != done);
            ++components;
        }
    }

    // Renumber by lowest node: the first node met in node order names the next number.
    std::vector<uint32_t> renumber(components, kUnvisited);
    uint32_t next = 0;
    for (uint32_t u = 0; u < n; ++u) {
        uint32_t& r = renumber[label[u]];
        if (r == kUnvisited) r = next++;
        label[u] = r;
    }
    return label;
}

std::vector<uint32_t> largest_strong_component(const ArrayGraph& graph) {
    const std::vector<uint32_t> label = strong_component_labels(graph);
    if (label.empty()) return {};
    std::vector<uint32_t> size(*std::max_element(label.begin(), label.end()) + std::size_t{1}, 0);
    for (uint32_t c : label) ++size[c];
    // Components are numbered by their lowest node, so the first of the largest holds
    // the lowest node among them.
    const auto largest = static_cast<uint32_t>(std::max_element(size.begin(), size.end()) - size.begin());
    std::vector<uint32_t> members;
    members.reserve(size[largest]);
    for (uint32_t u = 0; u < static_cast<uint32_t>(label.size()); ++u)
        if (label[u] == largest) members.push_back(u);
    return members;
}

}  // namespace nubrix
