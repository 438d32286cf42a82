#include "analysis/location/isolation_measure.h"

#include <algorithm>

#include "core/adjacency_graph.h"

namespace nubrix {

IsolationScorer::IsolationScorer(const IsolationSamples& samples, const std::vector<double>& baseline)
    : nodes_(samples.nodes), sector_count_(samples.sector_count) {
    const std::size_t s = nodes_.size();
    sector_ids_.assign(samples.sectors.begin(), samples.sectors.end());
    std::sort(sector_ids_.begin(), sector_ids_.end());
    sector_ids_.erase(std::unique(sector_ids_.begin(), sector_ids_.end()), sector_ids_.end());
    dense_sector_.resize(s);
    intact_.resize(s);
    counted_.resize(s);
    for (std::size_t i = 0; i < s; ++i) {
        dense_sector_[i] = static_cast<uint32_t>(
            std::lower_bound(sector_ids_.begin(), sector_ids_.end(), samples.sectors[i]) - sector_ids_.begin());
        intact_[i] = baseline[nodes_[i]];
        counted_[i] = intact_[i] < NOT_REACHED ? 1 : 0;
    }
}

template <typename DistanceOf>
double IsolationScorer::compute(DistanceOf distance_of, IsolationScratch& scratch, IsolationMeasure* full) const {
    const std::size_t sectors = sector_ids_.size();
    scratch.sector_sum.assign(sectors, 0.0);
    scratch.sector_count.assign(sectors, 0);
    uint64_t reachable = 0, disconnected = 0, ratios = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!counted_[i]) continue;
        ++reachable;
        const double current = distance_of(i);
        if (current >= NOT_REACHED) {
            ++disconnected;
            continue;
        }
        const double ratio = std::min(6.0, current / std::max(intact_[i], 1.0));
        sum += ratio;
        ++ratios;
        scratch.sector_sum[dense_sector_[i]] += ratio;
        ++scratch.sector_count[dense_sector_[i]];
    }
    if (full != nullptr) full->sector_values.assign(sector_count_, 0.0);
    if (reachable == 0) return 0.0;

    uint64_t non_empty = 0;
    for (std::size_t j = 0; j < sectors; ++j)
        if (scratch.sector_count[j] > 0) ++non_empty;
    const double disconnected_fraction = static_cast<double>(disconnected) / static_cast<double>(reachable);
    const double mean_ratio = ratios > 0 ? sum / static_cast<double>(ratios) : 1.0;
    const double inflation = std::min(1.0, (mean_ratio - 1.0) / 5.0);
    const double empty_share = 1.0 - static_cast<double>(non_empty) / static_cast<double>(sector_count_);
    const double risk =
        std::min(1.0, std::max(0.0, (0.3 * inflation + 0.5 * disconnected_fraction) + 0.2 * empty_share));
    if (full != nullptr) {
        full->risk = risk;
        full->disconnected_fraction = disconnected_fraction;
        full->inflation = inflation;
        full->empty_sector_share = empty_share;
        for (std::size_t j = 0; j < sectors; ++j)
            if (scratch.sector_count[j] > 0)
                full->sector_values[sector_ids_[j]] =
                    scratch.sector_sum[j] / static_cast<double>(scratch.sector_count[j]) - 1.0;
    }
    return risk;
}

double IsolationScorer::risk(const std::vector<double>& current, IsolationScratch& scratch) const {
    return compute([&](std::size_t i) { return current[nodes_[i]]; }, scratch, nullptr);
}

double IsolationScorer::risk_at_samples(const double* current_at_samples, IsolationScratch& scratch) const {
    return compute([&](std::size_t i) { return current_at_samples[i]; }, scratch, nullptr);
}

IsolationMeasure IsolationScorer::measure(const std::vector<double>& current) const {
    IsolationMeasure m;
    IsolationScratch scratch;
    compute([&](std::size_t i) { return current[nodes_[i]]; }, scratch, &m);
    return m;
}

IsolationMeasure isolation_metrics(const std::vector<double>& current, const std::vector<double>& baseline,
                                   const IsolationSamples& samples) {
    return IsolationScorer(samples, baseline).measure(current);
}

}  // namespace nubrix
