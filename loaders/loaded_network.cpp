#include "loaders/loaded_network.h"

#include <utility>

#include "core/csr_build.h"

namespace nubrix {

LoadedNetwork make_loaded_network(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                                  const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                                  std::vector<Coord> coords, const std::vector<double>& capacities) {
    LoadedNetwork out;
    std::vector<uint32_t> order;
    CsrArrays csr = csr_from_edge_arrays(operation, node_count, sources, targets, weights, order);
    if (!capacities.empty()) {
        out.capacities.resize(order.size());
        for (std::size_t p = 0; p < order.size(); ++p) out.capacities[p] = capacities[order[p]];
    }
    out.graph = std::make_unique<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets), std::move(csr.weights),
                                             std::move(coords));
    return out;
}

}  // namespace nubrix
