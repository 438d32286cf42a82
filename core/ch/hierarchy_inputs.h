// Argument checks shared by the analyses that run on a graph together with its
// contraction hierarchy and shortcut index.
//
// The queries index their arrays by node id without bounds checks, so a node id
// from outside, or a hierarchy made for a graph of another size, must be refused
// before the first search and before any parallel region starts. A hierarchy of
// another graph of the same size reads safely but answers for that graph, so it
// is refused too, by the fingerprint the hierarchy carries (core/graph_fingerprint.h;
// the graph computes its own once, on the first check, and O(1) after that). A
// hierarchy read from a file carries none and is checked by its node count only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/node_check.h"
#include "core/landmarks.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

// std::invalid_argument when the hierarchy has another node count than the graph,
// or was built from another graph.
inline void require_matching_hierarchy(const char* operation, const ContractionResult& ch, const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    if (ch.num_nodes != n)
        throw std::invalid_argument(std::string(operation) + ": the hierarchy must belong to the graph (hierarchy has " +
                                    std::to_string(ch.num_nodes) + " nodes, graph has " + std::to_string(n) + ")");
    require_built_from(operation, "hierarchy", ch.graph_fingerprint, graph, FingerprintOf::edges);
}

// std::invalid_argument when the hierarchy, or the hierarchy the shortcut index
// was built from, has another node count than the graph or was built from
// another graph.
inline void require_matching_hierarchy(const char* operation, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const ArrayGraph& graph) {
    require_matching_hierarchy(operation, ch, graph);
    const uint32_t n = graph.node_count();
    const uint32_t indexed = shortcut_index.hierarchy().num_nodes;
    if (indexed != n)
        throw std::invalid_argument(std::string(operation) +
                                    ": the shortcut index must belong to the graph's hierarchy (index built for " +
                                    std::to_string(indexed) + " nodes, graph has " + std::to_string(n) + ")");
    require_built_from(operation, "shortcut index", shortcut_index.hierarchy().graph_fingerprint, graph,
                       FingerprintOf::edges);
}

// std::invalid_argument when landmark tables exist and are not one entry per node,
// or were computed on another graph.
inline void require_matching_landmarks(const char* operation, const LandmarkData& landmarks,
                                       const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    auto check = [&](const std::vector<std::vector<double>>& tables) {
        for (const auto& table : tables)
            if (table.size() != n)
                throw std::invalid_argument(std::string(operation) +
                                            ": the landmarks must belong to the graph (tables of " +
                                            std::to_string(table.size()) + " nodes, graph has " +
                                            std::to_string(n) + ")");
    };
    check(landmarks.from_landmark);
    check(landmarks.to_landmark);
    if (landmarks.from_landmark.size() != landmarks.to_landmark.size())
        throw std::invalid_argument(std::string(operation) + ": the landmark tables are incomplete");
    require_built_from(operation, "landmark data", landmarks.graph_fingerprint, graph, FingerprintOf::edges);
}

}  // namespace nubrix
