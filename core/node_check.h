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

namespace nubrix {

// std::out_of_range "<operation>: <what> <node> must be < node count <node_count>"
// when `node` is not below `node_count`.
inline void require_node(const char* operation, const char* what, uint32_t node, std::size_t node_count) {
    if (node >= node_count)
        throw std::out_of_range(std::string(operation) + ": " + what + " " + std::to_string(node) +
                                " must be < node count " + std::to_string(node_count));
}

}  // namespace nubrix
