// The isolation risk of one network state around a place, over sampled
// destinations grouped in compass sectors (location fragility,
// analysis/location/location_fragility.h).
//
// For the samples that the place reaches in the intact network (baseline below
// NOT_REACHED):
//   disconnected = share of them not reached in the state (distance >= NOT_REACHED);
//   ratio of a reached one = min(6, distance / max(intact distance, 1));
//   inflation = min(1, (mean ratio - 1) / 5), the mean ratio being 1 when none is
//     reached (no lower bound: intact distances below 1 can give a negative term);
//   empty share = 1 - (sectors holding a reached sample) / sector_count;
//   risk = clamp((0.3 x inflation + 0.5 x disconnected) + 0.2 x empty share, 0, 1);
//   sector value = mean ratio of the sector's reached samples - 1 (0.0 when none).
// Sums run in sample order. With no sample reached in the intact network every
// figure is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nubrix {

// The sampled destinations of one analysis.
struct IsolationSamples {
    std::vector<uint32_t> nodes;    // working-graph ids
    std::vector<uint32_t> sectors;  // one per node, each < sector_count
    uint32_t sector_count = 1;      // >= 1
};

// The isolation of one network state.
struct IsolationMeasure {
    double risk = 0.0;
    double disconnected_fraction = 0.0;
    double inflation = 0.0;
    double empty_sector_share = 0.0;
    std::vector<double> sector_values;  // sector_count entries
};

// The measure of `current` (distances from the place in the state) against
// `baseline` (the intact distances), both indexed by working id, NOT_REACHED where
// not reached. Every sample id must index both vectors (unchecked).
IsolationMeasure isolation_metrics(const std::vector<double>& current, const std::vector<double>& baseline,
                                   const IsolationSamples& samples);

// Reusable per-thread buffers of IsolationScorer::risk.
struct IsolationScratch {
    std::vector<double> sector_sum;
    std::vector<uint32_t> sector_count;
};

// The same measure, prepared once per analysis for the many states of a removal
// curve: it keeps the samples' intact distances and numbers the sectors that hold
// a sample densely, so a risk costs O(samples) and allocates nothing once the
// scratch has grown, whatever sector_count is. Read-only after construction: any
// number of threads may use one scorer, each with its own scratch.
class IsolationScorer {
public:
    // `baseline` indexed by working id; the samples are copied.
    IsolationScorer(const IsolationSamples& samples, const std::vector<double>& baseline);

    // Risk of the state whose distances, indexed by working id, are `current`.
    double risk(const std::vector<double>& current, IsolationScratch& scratch) const;
    // Risk of the state in which sample i is at distance current_at_samples[i].
    double risk_at_samples(const double* current_at_samples, IsolationScratch& scratch) const;
    // Every figure of the state whose distances are `current` (allocates).
    IsolationMeasure measure(const std::vector<double>& current) const;

    const std::vector<uint32_t>& nodes() const { return nodes_; }
    // Whether sample i is reached in the intact network (only those count).
    bool counted(std::size_t i) const { return counted_[i] != 0; }

private:
    template <typename DistanceOf>
    double compute(DistanceOf distance_of, IsolationScratch& scratch, IsolationMeasure* full) const;

    std::vector<uint32_t> nodes_;
    std::vector<uint32_t> dense_sector_;   // per sample: index into sector_ids_
    std::vector<uint32_t> sector_ids_;     // the sectors holding a sample, ascending
    std::vector<double> intact_;           // per sample: intact distance
    std::vector<uint8_t> counted_;         // per sample: intact distance below NOT_REACHED
    uint32_t sector_count_ = 1;
};

}  // namespace nubrix
