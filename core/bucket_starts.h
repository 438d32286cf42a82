// The middle step of a stable counting sort done block by block: each block has
// counted its items per bucket, and each (block, bucket) is told where its items
// go, buckets in order and blocks in order within a bucket, so that writing each
// block's items front to back gives the stable order whatever thread does which
// block.
#pragma once

#include <cstddef>
#include <vector>

namespace nubrix {

// `at[block * buckets + bucket]` holds a count on entry and that pair's first
// place on return. Returns each bucket's first place, and the total last
// (buckets + 1 entries).
inline std::vector<std::size_t> bucket_starts(std::vector<std::size_t>& at, std::size_t blocks,
                                              std::size_t buckets) {
    std::vector<std::size_t> start(buckets + 1, 0);
    std::size_t next = 0;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        start[bucket] = next;
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::size_t count = at[block * buckets + bucket];
            at[block * buckets + bucket] = next;
            next += count;
        }
    }
    start[buckets] = next;
    return start;
}

}  // namespace nubrix
