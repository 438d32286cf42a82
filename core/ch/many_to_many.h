// Many-to-many distances on a contraction hierarchy: one full upward search per
// origin and per destination instead of one query per pair, the backward labels
// kept in per-node buckets (Knopp, Sanders, Schultes, Schulz, Wagner 2007).
//
// Runs on up to max_threads() threads, as many as its work (estimated from one
// point query) is worth (core/parallel.h); every entry equals CHQuery::distance
// of its pair bit for bit, whatever the thread count. Reads the hierarchy only,
// so any number of calls may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"

namespace nubrix {

// Stored backward labels per round of the many-to-many computation (16 bytes
// each, held twice while the buckets are filled): bounds its memory to about
// 512 MiB whatever the number of destinations.
inline constexpr std::size_t kManyToManyBucketEntries = std::size_t{1} << 24;

// The many-to-many computation behind CHQuery::distance_matrix, for any matrix
// size: writes the row-major |origins| x |destinations| distances to `result`.
// Backward labels are stored in rounds of at most about
// `bucket_entries_per_round` (at least one destination per round). Ids not below
// the hierarchy's node count throw std::out_of_range before any search.
void many_to_many_distances(const ContractionResult& ch, const std::vector<uint32_t>& origins,
                            const std::vector<uint32_t>& destinations, std::size_t bucket_entries_per_round,
                            double* result);

}  // namespace nubrix
