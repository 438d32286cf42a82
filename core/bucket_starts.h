// The middle step of a stable counting sort done block by block: each block has
// counted its items per bucket, and each (block, bucket) is told where its items
// go, buckets in order and blocks in order within a bucket, so that writing each
// block's items front to back gives the stable order whatever thread does which
// block.
#pragma once

#include <cstddef>
#include <vector>

#include "core/parallel.h"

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

// One pass of a stable counting sort, done block by block (blocks of
// `block_size` items on a team of `threads`): item i < count goes to bucket(i) <
// buckets, and move(i, to) puts it at place `to`. Each block counts its items per
// bucket, then writes them in order where bucket_starts places them, so the order
// is the stable one whatever thread does which block. Returns each bucket's first
// place and the count last.
template <typename Bucket, typename Move>
std::vector<std::size_t> place_by_bucket(std::size_t block_size, std::size_t count, std::size_t buckets, int threads,
                                         Bucket&& bucket, Move&& move) {
    const std::size_t blocks = block_count(count, block_size);
    std::vector<std::size_t> at(blocks * buckets, 0);
    for_each_block(count, block_size, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t* own = at.data() + block * buckets;
        for (std::size_t i = begin; i < end; ++i) ++own[bucket(i)];
    });
    std::vector<std::size_t> start = bucket_starts(at, blocks, buckets);
    for_each_block(count, block_size, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t* own = at.data() + block * buckets;
        for (std::size_t i = begin; i < end; ++i) move(i, own[bucket(i)]++);
    });
    return start;
}

}  // namespace nubrix
