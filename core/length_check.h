// The check of a per-node or per-edge array from outside against its graph.
//
// An array of one entry per node or per CSR edge that comes with a config or
// beside a graph (capacities, weights, elevations, tags) may be of another graph
// or cut short; reading it anyway would give a result of the wrong graph with no
// error. Entry points check it here, before any work.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nubrix {

// std::invalid_argument "<operation>: <what> must have one entry per <unit> (<expected>), got <actual>"
// when the sizes differ; with `empty_allowed`, an empty array (not given)
// passes and the text reads "must be empty or have one entry per ...".
inline void require_length(const char* operation, const char* what, std::size_t actual, std::size_t expected,
                           const char* unit, bool empty_allowed) {
    if (actual == expected || (empty_allowed && actual == 0)) return;
    throw std::invalid_argument(std::string(operation) + ": " + what + (empty_allowed ? " must be empty or have" : " must have") +
                                " one entry per " + unit + " (" + std::to_string(expected) + "), got " +
                                std::to_string(actual));
}

}  // namespace nubrix
