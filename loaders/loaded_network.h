// What the dataset loaders return: a graph they alone own and one capacity per
// CSR edge (in CSR edge order), empty for datasets that carry none.
#pragma once

#include <memory>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct LoadedNetwork {
    std::unique_ptr<ArrayGraph> graph;
    std::vector<double> capacities;
};

}  // namespace nubrix
