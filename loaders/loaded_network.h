// What the dataset loaders return: a graph they alone own and one capacity per
// CSR edge (in CSR edge order), empty for datasets that carry none.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct LoadedNetwork {
    std::unique_ptr<ArrayGraph> graph;
    std::vector<double> capacities;
};

// The loaders' last step: groups the edges (sources[i] -> targets[i], weights[i])
// by source keeping their input order (csr_from_edge_arrays), and moves
// `capacities` (one per input edge, or empty) into the same CSR order. `coords`
// is empty or has one entry per node. Throws what csr_from_edge_arrays and the
// graph constructor throw (std::invalid_argument, prefixed by `operation` for
// the former).
LoadedNetwork make_loaded_network(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                                  const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                                  std::vector<Coord> coords, const std::vector<double>& capacities = {});

}  // namespace nubrix
