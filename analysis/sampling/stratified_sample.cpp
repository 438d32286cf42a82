#include "analysis/sampling/stratified_sample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/interrupt.h"
#include "core/memory_budget.h"
#include "core/random.h"

namespace nubrix {

namespace {

// The pilot never runs more queries than this, whatever the graph size: 500
// distances place ten strata edges to within about 2 percentiles.
constexpr uint64_t kMaxPilotPairs = 500;
// Draw budget of a stratum, in attempts per wanted pair. A stratum holds about
// 1/S of the pilot pairs, so at ten strata about one attempt in ten is accepted;
// twenty per pair leaves room for a stratum that is thinner than the pilot says
// and still bounds the run time of one that can never be filled.
constexpr uint64_t kAttemptsPerPair = 20;

// Draws node ids uniformly, or in proportion to per-node weights.
class NodePicker {
public:
    NodePicker(uint32_t n, const std::vector<double>& weights) : n_(n) {  // n >= 2
        if (weights.size() != n) return;
        // Negative and NaN weights count as 0, so the table never decreases and
        // the lookup below stays a valid binary search.
        double sum = 0.0;
        for (const double w : weights)
            if (w > 0.0) sum += w;
        if (!(sum > 0.0)) return;  // no positive weight: uniform draws
        // Only nodes 0 .. n-2 need a cumulative value: a draw past all of them is n-1.
        weighted_ = true;
        cumulative_.resize(n - 1);
        double acc = 0.0;
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const double w = weights[i];
            acc += w > 0.0 ? w / sum : 0.0;
            cumulative_[i] = acc;
        }
    }

    uint32_t pick(Rng& rng) const {
        if (!weighted_) return static_cast<uint32_t>(bounded(rng, n_));
        const double u = uniform01(rng);
        const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
        return static_cast<uint32_t>(it - cumulative_.begin());
    }

private:
    uint32_t n_;
    bool weighted_ = false;
    std::vector<double> cumulative_;
};

// e[0] = 0, e[j] = s[c * j / S] for 0 < j < S, e[S] = INF.
std::vector<double> strata_edges(const std::vector<double>& sorted, uint64_t strata) {
    const uint64_t c = sorted.size();
    std::vector<double> edges(strata + 1);
    edges[0] = 0.0;
    for (uint64_t j = 1; j < strata; ++j) edges[j] = sorted[c * j / strata];
    edges[strata] = INF;
    return edges;
}

// Quotas in proportion to the weights, integer parts first, then one more for
// each stratum from the first while the sum is below the total.
std::vector<uint64_t> strata_quotas(const std::vector<double>& weights, uint32_t total) {
    double sum = 0.0;
    for (const double w : weights) sum += w;
    std::vector<uint64_t> quotas(weights.size(), 0);
    uint64_t assigned = 0;
    for (std::size_t j = 0; j < weights.size(); ++j) {
        const double share = static_cast<double>(total) * weights[j] / sum;
        // 0/0 (every stratum weighs 0) and rounding past the total are kept in range.
        if (share >= 1.0) quotas[j] = std::min<uint64_t>(static_cast<uint64_t>(share), total);
        assigned += quotas[j];
    }
    for (std::size_t j = 0; j < quotas.size() && assigned < total; ++j) {
        ++quotas[j];
        ++assigned;
    }
    return quotas;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> stratified_sample(const ArrayGraph& graph, const ContractionResult& ch,
                                                             SamplingConfig config) {
    require_matching_hierarchy("stratified_sample", ch, graph);
    if (!(config.long_distance_weight >= 0.0) || std::isinf(config.long_distance_weight))
        throw std::invalid_argument("stratified_sample: long_distance_weight must be finite and >= 0, got " +
                                    std::to_string(config.long_distance_weight));

    // The result holds one pair per sample wanted.
    require_count_fits("stratified_sample", "total_samples", config.total_samples, config.total_samples,
                       sizeof(std::pair<uint32_t, uint32_t>), "one node pair per sample");

    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    const uint32_t n = graph.node_count();
    if (n <= 1) return pairs;

    Rng rng(config.seed);
    const DerivedCache::Lease<CHQuery> lease = borrow_query(ch);
    CHQuery& query = *lease;
    const NodePicker picker(n, config.node_weights);

    // Pilot: min(n(n-1)/2, 500) pairs; n(n-1) fits 64 bits for any u32 n.
    const uint64_t pilot_pairs = std::min<uint64_t>(static_cast<uint64_t>(n) * (n - 1) / 2, kMaxPilotPairs);
    std::vector<double> sorted;
    sorted.reserve(pilot_pairs);
    for (uint64_t i = 0; i < pilot_pairs; ++i) {
        poll_interrupt();
        const uint32_t d = picker.pick(rng);
        const uint32_t f = picker.pick(rng);
        if (d == f) continue;
        const double dist = query.distance(d, f);
        if (dist < INF) sorted.push_back(dist);
    }
    if (sorted.empty()) return pairs;
    std::sort(sorted.begin(), sorted.end());

    const uint64_t c = sorted.size();
    const uint64_t strata = std::min<uint64_t>(c, config.distance_strata);
    if (strata == 0) return pairs;
    const std::vector<double> edges = strata_edges(sorted, strata);

    double threshold = config.long_distance_threshold;
    if (threshold == 0.0 && c >= 10) threshold = sorted[7 * c / 10];
    std::vector<double> weights(strata, 1.0);
    if (threshold > 0.0)
        for (uint64_t j = 0; j < strata; ++j)
            if ((edges[j + 1] + edges[j]) * 0.5 > threshold) weights[j] = config.long_distance_weight;
    const std::vector<uint64_t> quotas = strata_quotas(weights, config.total_samples);

    for (uint64_t j = 0; j < strata; ++j) {
        uint64_t need = quotas[j];
        const uint64_t budget = kAttemptsPerPair * quotas[j];  // below 2^37: never wraps
        for (uint64_t attempt = 0; attempt < budget && need > 0; ++attempt) {
            poll_interrupt();
            const uint32_t d = picker.pick(rng);
            const uint32_t f = picker.pick(rng);
            if (d == f) continue;
            const double dist = query.distance(d, f);
            if (edges[j] <= dist && dist < edges[j + 1]) {
                pairs.emplace_back(d, f);
                --need;
            }
        }
    }
    return pairs;
}

}  // namespace nubrix
