// The one check of a node id that comes from outside.
//
// Searches index their arrays by node id without bounds checks, so every entry
// point that takes an id from a caller checks it here, before any allocation or
// parallel region. Parts that fix their own message keep it; every other entry
// point uses this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nubrix {

// std::out_of_range "<operation>: <what> <node> must be < node count <node_count>"
// when `node` is not below `node_count`.
inline void require_node(const char* operation, const char* what, uint32_t node, std::size_t node_count) {
    if (node >= node_count)
        throw std::out_of_range(std::string(operation) + ": " + what + " " + std::to_string(node) +
                                " must be < node count " + std::to_string(node_count));
}

// std::invalid_argument "<operation>: <what>[i] = (u, v) names a node outside the
// graph (node count <node_count>)" for the first pair with an end not below
// `node_count`. For node pairs handed in as a field of a config, which is then a
// malformed argument as a whole (ValueError), unlike a single id argument above.
inline void require_node_pairs(const char* operation, const char* what,
                               const std::vector<std::pair<uint32_t, uint32_t>>& pairs, std::size_t node_count) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [u, v] = pairs[i];
        if (u >= node_count || v >= node_count)
            throw std::invalid_argument(std::string(operation) + ": " + what + "[" + std::to_string(i) + "] = (" +
                                        std::to_string(u) + ", " + std::to_string(v) +
                                        ") names a node outside the graph (node count " +
                                        std::to_string(node_count) + ")");
    }
}

}  // namespace nubrix
