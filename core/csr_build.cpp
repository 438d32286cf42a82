#include "core/csr_build.h"

#include <stdexcept>
#include <string>

namespace nubrix {

namespace {

CsrArrays build(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                std::vector<uint32_t>* order) {
    const std::size_t m = sources.size();
    if (targets.size() != m || weights.size() != m)
        throw std::invalid_argument(std::string(operation) + ": sources, targets and weights must have equal length");
    if (m > 0xFFFFFFFFull)
        throw std::invalid_argument(std::string(operation) + ": at most 4294967295 edges");
    for (std::size_t i = 0; i < m; ++i)
        if (sources[i] >= node_count)
            throw std::invalid_argument(std::string(operation) + ": edge source " + std::to_string(sources[i]) +
                                        " must be < node count " + std::to_string(node_count));

    CsrPlacement csr(node_count);
    for (uint32_t s : sources) csr.count(s);
    csr.start_placing();
    CsrArrays out;
    out.targets.resize(m);
    out.weights.resize(m);
    if (order) order->resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        const uint32_t p = csr.place(sources[i]);
        out.targets[p] = targets[i];
        out.weights[p] = weights[i];
        if (order) (*order)[p] = static_cast<uint32_t>(i);
    }
    out.offsets = csr.finish();
    return out;
}

}  // namespace

CsrArrays csr_from_edge_arrays(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                               const std::vector<uint32_t>& targets, const std::vector<double>& weights) {
    return build(operation, node_count, sources, targets, weights, nullptr);
}

CsrArrays csr_from_edge_arrays(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                               const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                               std::vector<uint32_t>& out_order) {
    return build(operation, node_count, sources, targets, weights, &out_order);
}

}  // namespace nubrix
