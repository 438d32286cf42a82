// The hierarchy file, magic "NBCH": version 5 is written, versions 1 to 5 are read.
//
// A file is untrusted input. Counts are bounded by the bytes left before anything
// is allocated (binary_io.h), and the loaded hierarchy is checked as a whole before
// it is returned, because queries index arrays by the stored offsets, targets and
// middle nodes without further tests and unpack shortcuts by following the middle
// map. In particular every middle node must rank below both ends of its edge: then
// each unpacking step moves strictly down in rank and must end; and the unpacked
// length of every pair is bounded, so that a crafted map whose pairs share halves
// cannot make one unpacking take exponential time.
#include "core/ch/ch_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/binary_io.h"
#include "core/bucket_starts.h"
#include "core/checksum.h"
#include "core/file_path.h"
#include "core/huge_pages.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/positioned_read.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'B', 'C', 'H'};
constexpr std::size_t kMapEntryBytes = 12;  // u64 key, u32 middle


[[noreturn]] void invalid(const std::string& what) { throw std::runtime_error("Invalid CH file: " + what); }

void read_overlay(ChecksummedReader& in, uint32_t version, std::vector<uint32_t>& offsets,
                  std::vector<uint32_t>& targets, std::vector<double>& weights, std::vector<uint32_t>& middles) {
    offsets = in.vector<uint32_t>();
    if (version >= 3) {
        targets = in.vector<uint32_t>();
        weights = in.vector<double>();
    } else {
        const std::vector<EdgeRecord16> records = in.vector<EdgeRecord16>();
        targets.resize(records.size());
        weights.resize(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            targets[i] = records[i].target;
            weights[i] = records[i].weight;
        }
    }
    middles = in.vector<uint32_t>();
}

// A middle map entry as it lies in the file: 12 bytes (u64 key, u32 middle),
// read from the bytes in place rather than copied into pairs.
uint64_t entry_key(const char* bytes, std::size_t i) {
    uint64_t key = 0;
    std::memcpy(&key, bytes + i * kMapEntryBytes, sizeof key);
    return key;
}
uint32_t entry_middle(const char* bytes, std::size_t i) {
    uint32_t middle = 0;
    std::memcpy(&middle, bytes + i * kMapEntryBytes + sizeof(uint64_t), sizeof middle);
    return middle;
}

// The middle map's entries as they lie in the file.
struct MapEntries {
    std::vector<char> bytes;
    std::size_t size() const { return bytes.size() / kMapEntryBytes; }
    uint64_t key(std::size_t i) const { return entry_key(bytes.data(), i); }
};

MapEntries read_middle_map(ChecksummedReader& in) {
    MapEntries entries;
    const uint32_t count = in.u32();
    if (count == 0) return entries;
    entries.bytes = in.array<char>(static_cast<uint64_t>(count) * kMapEntryBytes, "Failed to read middle map entries");
    return entries;
}

// How many entries ahead the loops over map entries in file or rank order ask
// for the slots they will probe: enough to overlap a dozen cache misses.
constexpr std::size_t kPrefetchAhead = 16;

// Slots per block of the parallel scan of the table.
constexpr std::size_t kScanBlock = 1 << 16;

// Pairs per block of the parallel look-ups of halves.
constexpr std::size_t kLookupBlock = 1 << 14;

// A lookup in the middle map costs about one unit of search work (a cache miss).
constexpr ForkRule kMapLookupFork = kSearchWorkFork;

// Entries per block of the parallel passes over the map's entries and pairs.
constexpr std::size_t kEntryBlock = 1 << 16;

// The team for a pass over `count` map entries.
int entry_threads(std::size_t count) {
    return threads_for_work(block_count(count, kEntryBlock), static_cast<double>(count), kSearchWorkFork);
}

// Refuses a pair out of range, and tells whether the keys strictly ascend (as
// every file written here has them).
bool check_entry_pairs(const ContractionResult& r, const MapEntries& entries) {
    const uint32_t n = r.num_nodes;
    const std::size_t count = entries.size();
    std::vector<uint8_t> unordered(block_count(count, kEntryBlock), 0);
    for_each_block(count, kEntryBlock, entry_threads(count), [&](std::size_t begin, std::size_t end, std::size_t block) {
        bool ascending = true;
        for (std::size_t i = begin; i < end; ++i) {
            const uint64_t key = entries.key(i);
            if (pair_key_first(key) >= n || pair_key_second(key) >= n) invalid("middle map pair out of range");
            ascending &= i == 0 || key > entries.key(i - 1);
        }
        unordered[block] = !ascending;
    });
    return std::find(unordered.begin(), unordered.end(), uint8_t{1}) == unordered.end();
}

// The pairs were checked (check_entry_pairs); a repeated key keeps the last value.
//
// The file holds the entries in key order, which is random in the table: inserted
// in that order, each entry would wait for memory. They are first placed by the
// range of slots their probe starts in (a stable counting sort, by blocks of
// entries on a team of threads on a large map), and then inserted range by range,
// each range by one thread of a team, which also writes the range's empty slots
// first (the table is written once) and keeps it in cache while filling it.
// Entries of one key keep their file order and share their range, so the last one
// still wins.
void fill_middle_map(ContractionResult& r, MapEntries& entries) {
    const std::size_t count = entries.size();
    FlatHashMap<uint32_t>& map = r.middle_map;
    if (count == 0) {
        map.reserve(0);
        return;
    }
    const int threads = entry_threads(count);
    map.reserve_unset(count);
    const unsigned bits = map.cached_part_bits();
    const std::size_t parts = std::size_t{1} << bits;
    // Not value-initialised: every entry is written before it is read.
    std::unique_ptr<char[]> sorted(new char[count * kMapEntryBytes]);
    prefer_huge_pages(sorted.get(), count * kMapEntryBytes);
    const std::vector<std::size_t> part_start = place_by_bucket(kEntryBlock, 
        count, parts, threads, [&](std::size_t i) { return map.part_of(entries.key(i), bits); },
        [&](std::size_t i, std::size_t to) {
            std::memcpy(sorted.get() + to * kMapEntryBytes, entries.bytes.data() + i * kMapEntryBytes,
                        kMapEntryBytes);
        });
    std::vector<char>().swap(entries.bytes);
    // Each range of slots is filled by one thread from its own entries; an entry
    // whose probe would leave its range is marked and goes in afterwards, in the
    // sorted order, on the calling thread (each part lists its own: a part's
    // entries are a range of that order). The table does not depend on the
    // number of threads.
    std::vector<std::size_t> placed(parts, 0);
    std::vector<std::vector<std::size_t>> left_over(parts);
    const int fill_threads = threads_for_work(parts, static_cast<double>(count), kSearchWorkFork);
    for_each_block(parts, 1, fill_threads, [&](std::size_t part, std::size_t, std::size_t) {
        map.clear_part(part, bits);
        std::size_t own_placed = 0;  // counted here: neighbouring parts' counts share lines
        for (std::size_t i = part_start[part]; i < part_start[part + 1]; ++i) {
            const int how = map.assign_in_part(entry_key(sorted.get(), i), entry_middle(sorted.get(), i), part, bits);
            if (how < 0)
                left_over[part].push_back(i);
            else
                own_placed += static_cast<std::size_t>(how);
        }
        placed[part] = own_placed;
    });
    for (std::size_t p : placed) map.add_placed(p);
    for (const std::vector<std::size_t>& marked : left_over)
        for (std::size_t i : marked) map[entry_key(sorted.get(), i)] = entry_middle(sorted.get(), i);
}

// Nodes per block of the parallel checks of the overlays.
constexpr std::size_t kNodeBlock = 1 << 12;

// The overlays' checks, by blocks of nodes on a team of threads on a large
// hierarchy. Each check that can fail at many places has one message, except the
// edges' four: there each block keeps its first fault, and the first block with
// one names it, so the message is the serial loop's at any thread count.
int check_threads(const ContractionResult& r) {
    const double work = static_cast<double>(r.num_nodes) + static_cast<double>(r.up_targets.size()) +
                        static_cast<double>(r.down_targets.size());
    return threads_for_work(block_count(r.num_nodes, kNodeBlock), work, kSearchWorkFork);
}

// Whether ok(i) holds for every i below count, by blocks on `threads`.
template <typename Ok>
bool all_nodes(std::size_t count, int threads, Ok&& ok) {
    const std::size_t blocks = block_count(count, kNodeBlock);
    std::vector<uint8_t> bad(blocks, 0);
    for_each_block(count, kNodeBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        bool good = true;
        for (std::size_t i = begin; i < end; ++i) good &= ok(i);
        bad[block] = !good;
    });
    return std::find(bad.begin(), bad.end(), uint8_t{1}) == bad.end();
}

void check_overlay(const ContractionResult& r, const char* name, const std::vector<uint32_t>& offsets,
                   const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                   const std::vector<uint32_t>& middles, int threads) {
    const uint32_t n = r.num_nodes;
    if (offsets.size() != static_cast<std::size_t>(n) + 1 || offsets.front() != 0)
        invalid(std::string(name) + " offsets must hold num_nodes + 1 entries starting at 0");
    if (!all_nodes(n, threads, [&](std::size_t i) { return offsets[i] <= offsets[i + 1]; }))
        invalid(std::string(name) + " offsets must not decrease");
    if (offsets.back() != targets.size() || targets.size() != weights.size() || weights.size() != middles.size())
        invalid(std::string(name) + " edge arrays must all hold the last offset's number of entries");
    enum Fault : uint8_t { kNoFault, kTarget, kRank, kWeight, kMiddle };
    const std::size_t blocks = block_count(n, kNodeBlock);
    std::vector<uint8_t> first_fault(blocks, kNoFault);
    for_each_block(n, kNodeBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t rank_i = r.rank[i];
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                const uint32_t j = targets[e];
                const uint32_t m = middles[e];
                Fault fault = kNoFault;
                if (j >= n)
                    fault = kTarget;
                else if (rank_i >= r.rank[j])  // both overlays store an edge at its lower-ranked end
                    fault = kRank;
                else if (!(weights[e] >= 0.0))
                    fault = kWeight;
                else if (m != INVALID_NODE && (m >= n || r.rank[m] >= rank_i))
                    fault = kMiddle;
                if (fault != kNoFault) {
                    first_fault[block] = fault;
                    return;
                }
            }
        }
    });
    for (uint8_t fault : first_fault) {
        switch (fault) {
            case kTarget: invalid(std::string(name) + " target out of range");
            case kRank: invalid(std::string(name) + " edge must lead up in rank");
            case kWeight: invalid(std::string(name) + " weight must be non-negative");
            case kMiddle: invalid(std::string(name) + " middle node must rank below both ends of its edge");
            default: break;
        }
    }
}

// Version-1 files carry no middle map. Without one, a blocked query could not see
// the original edges inside nested shortcuts, so the map is rebuilt from the
// overlays: per ordered pair, the middle of the lightest edge (the first in
// upward-then-downward order among equal weights).
void rebuild_middle_map(ContractionResult& r) {
    struct Lightest {
        double weight;
        uint32_t middle;
    };
    FlatHashMap<uint32_t> slot_of;
    std::vector<Lightest> lightest;
    slot_of.reserve(r.up_targets.size() + r.down_targets.size());
    auto offer = [&](uint64_t key, double weight, uint32_t middle) {
        uint32_t* slot = slot_of.lookup(key);
        if (slot == nullptr) {
            slot_of.insert(key, static_cast<uint32_t>(lightest.size()));
            lightest.push_back(Lightest{weight, middle});
        } else if (weight < lightest[*slot].weight) {
            lightest[*slot] = Lightest{weight, middle};
        }
    };
    for (uint32_t i = 0; i < r.num_nodes; ++i)
        for (uint32_t e = r.up_offsets[i]; e < r.up_offsets[i + 1]; ++e)
            offer(pair_key(i, r.up_targets[e]), r.up_weights[e], r.up_middle[e]);
    for (uint32_t i = 0; i < r.num_nodes; ++i)
        for (uint32_t e = r.down_offsets[i]; e < r.down_offsets[i + 1]; ++e)
            offer(pair_key(r.down_targets[e], i), r.down_weights[e], r.down_middle[e]);
    r.middle_map.reserve(slot_of.size());
    for (auto entry : slot_of) r.middle_map.insert(entry.first, lightest[entry.second].middle);
}

// The middle map read from the file's entries, where their keys strictly ascend:
// then it holds the very pairs of the table they fill, and it is checked before
// the table is built. It answers as the table does, an entry's index standing for
// its position. The check reads the entries front to back where it scans the
// table, and finds a pair among its first node's few entries (`first`: where each
// node's entries start; `second`: each entry's second node, 4 bytes where the
// entry takes 12, so that a node's dozen entries share a line), where the table
// holds each pair at a random place in far more memory.
struct SortedEntries {
    static constexpr std::size_t npos = FlatHashMap<uint32_t>::npos;
    const char* bytes = nullptr;
    std::size_t count = 0;
    std::unique_ptr<uint32_t[]> first;   // num_nodes + 1 starts
    std::unique_ptr<uint32_t[]> second;  // count second nodes

    std::size_t size() const { return count; }
    std::size_t positions() const { return count + 1; }  // as the table's, the last holding no entry
    uint64_t key_at(std::size_t pos) const { return entry_key(bytes, pos); }
    uint32_t value_at(std::size_t pos) const { return entry_middle(bytes, pos); }
    // Keys of nodes below num_nodes. A search without branches on the keys (their
    // order within a node is random to the predictor).
    std::size_t position(uint64_t key) const {
        const uint32_t u = pair_key_first(key);
        const uint32_t v = pair_key_second(key);
        std::size_t low = first[u];
        std::size_t size = first[u + 1] - low;
        if (size == 0) return npos;
        while (size > 1) {
            const std::size_t half = size / 2;
            low = second[low + half] <= v ? low + half : low;
            size -= half;
        }
        return second[low] == v ? low : npos;
    }
    // The lines of a key's first node's entries (their first and last: one or
    // two as a rule).
    void prefetch(uint64_t key) const {
        const uint32_t u = pair_key_first(key);
        __builtin_prefetch(second.get() + first[u]);
        __builtin_prefetch(second.get() + first[u + 1] - (first[u + 1] > first[u]));
    }
    void prefetch_position(std::size_t pos) const { __builtin_prefetch(bytes + pos * kMapEntryBytes); }
};

// The view of entries whose keys strictly ascend (check_entry_pairs). Each node's
// start is written once, by the block that holds the node's first entry or the
// first entry past the node.
SortedEntries sorted_view(const ContractionResult& r, const MapEntries& entries) {
    SortedEntries view;
    view.bytes = entries.bytes.data();
    view.count = entries.size();
    const std::size_t count = view.count;
    view.first.reset(new uint32_t[static_cast<std::size_t>(r.num_nodes) + 1]);
    view.second.reset(new uint32_t[count]);
    prefer_huge_pages(view.second.get(), count * sizeof(uint32_t));
    uint32_t* first = view.first.get();
    uint32_t* second = view.second.get();
    for_each_block(count, kEntryBlock, entry_threads(count), [&](std::size_t begin, std::size_t end, std::size_t) {
        uint64_t from = begin == 0 ? 0 : uint64_t{pair_key_first(entries.key(begin - 1))} + 1;
        for (std::size_t i = begin; i < end; ++i) {
            const uint64_t key = entries.key(i);
            const uint32_t u = pair_key_first(key);
            second[i] = pair_key_second(key);
            for (uint64_t w = from; w <= u; ++w) first[w] = static_cast<uint32_t>(i);
            from = uint64_t{u} + 1;
        }
    });
    const uint64_t past = count == 0 ? 0 : uint64_t{pair_key_first(entries.key(count - 1))} + 1;
    for (uint64_t w = past; w <= r.num_nodes; ++w) first[w] = static_cast<uint32_t>(count);
    return view;
}

// Fetching ahead for the look-ups of a pair's halves, (u, m) and (m, v): the
// starts of the entries of u and m (a table needs nothing before its slots).
void prefetch_search(const FlatHashMap<uint32_t>&, uint32_t, uint32_t) {}
void prefetch_search(const SortedEntries& entries, uint32_t u, uint32_t m) {
    __builtin_prefetch(entries.first.get() + u);
    __builtin_prefetch(entries.first.get() + m);
}

// Pairs per block of the parallel measuring of lengths.
constexpr std::size_t kLengthBlock = 1 << 12;

// Measures the pairs at `sorted` (positions in the map in ascending smaller-end
// rank; `halves` their halves' positions, kMissing for a half not in the map) into
// `length` (by position: 0 for a pair to measure, 1 for an original edge), and
// refuses the map when a pair unpacks into more than `limit` edges.
//
// On a team the threads take blocks of pairs in turn, so a pair's halves, which
// come earlier, are mostly measured already. A half not yet measured (its block
// still on another thread) is measured on the spot, with the halves it needs in
// turn (a walk down in rank, on an explicit stack: looked up again in the map).
// A length does not depend on who measures it, so two threads that measure one
// pair write the same value, and the lengths do not depend on the thread count.
// Lengths stop at limit + 1, which still exceeds the limit in every sum it enters.
template <typename Map, typename Pos, typename Len>
void measure_lengths(const Map& map, uint64_t limit, const Pos* sorted, const Pos* halves, std::size_t pairs,
                     Len* length, int threads) {
    constexpr Pos kMissing = std::numeric_limits<Pos>::max();
    const Len over = static_cast<Len>(limit + 1);
    auto load = [&](std::size_t at) { return __atomic_load_n(length + at, __ATOMIC_RELAXED); };
    auto store = [&](std::size_t at, Len value) { __atomic_store_n(length + at, value, __ATOMIC_RELAXED); };
    // A pair on a walk: its position, and its halves' (a half that counts 1: none).
    constexpr std::size_t kNone = Map::npos;
    struct Step {
        std::size_t at;
        std::size_t half[2];
    };
    // Only pairs to measure hold 0 (an original edge holds 1), and their middles
    // were checked: every step of a walk moves down in rank, so it ends.
    auto open = [&](std::size_t at) {
        const uint64_t key = map.key_at(at);
        const uint32_t m = map.value_at(at);
        return Step{at, {map.position(pair_key(pair_key_first(key), m)), map.position(pair_key(m, pair_key_second(key)))}};
    };
    auto measured = [&](std::size_t half, uint64_t& total) {
        if (half == kNone) {
            total += 1;
            return true;
        }
        const Len got = load(half);
        total += got;
        return got != 0;
    };
    std::vector<uint8_t> too_long(block_count(pairs, kLengthBlock), 0);
    auto keep = [&](std::size_t at, uint64_t total, std::size_t block) {
        if (total > limit) too_long[block] = 1;
        store(at, static_cast<Len>(std::min<uint64_t>(total, over)));
    };
    for_each_block_in_turn(pairs, kLengthBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::vector<Step> walk;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kPrefetchAhead < end) {
                __builtin_prefetch(length + sorted[i + kPrefetchAhead]);
                for (const Pos half : {halves[2 * (i + kPrefetchAhead)], halves[2 * (i + kPrefetchAhead) + 1]})
                    if (half != kMissing) __builtin_prefetch(length + half);
            }
            const Step step{sorted[i],
                            {halves[2 * i] == kMissing ? kNone : static_cast<std::size_t>(halves[2 * i]),
                             halves[2 * i + 1] == kMissing ? kNone : static_cast<std::size_t>(halves[2 * i + 1])}};
            uint64_t total = 0;
            const bool first = measured(step.half[0], total);
            if (measured(step.half[1], total) && first) {
                keep(step.at, total, block);
                continue;
            }
            walk.push_back(step);
            while (!walk.empty()) {
                const Step& top = walk.back();
                uint64_t total = 0;
                std::size_t next = kNone;
                for (const std::size_t half : top.half)
                    if (!measured(half, total)) next = half;
                if (next != kNone) {
                    walk.push_back(open(next));
                    continue;
                }
                keep(top.at, total, block);
                walk.pop_back();
            }
        }
    });
    for (uint8_t bad : too_long)
        if (bad) invalid("middle map unpacks a pair into more edges than the hierarchy holds");
}

// Checks the map's entries and bounds the number of original edges that any pair
// unpacks into. Lengths are computed bottom-up: the halves (u, m) and (m, v) of a
// pair have a lower smaller-end rank than (u, v), so pairs are taken in ascending
// order of that rank (a counting sort over ranks). `Pos` holds a position in the
// map (a slot of the table, or an entry's index) and `Len` a length up to
// `limit` + 1 (32 bits where they fit: less memory to fill and fetch).
template <typename Map, typename Pos, typename Len>
void check_middle_map_as(const ContractionResult& r, const Map& map, uint64_t limit) {
    const uint32_t n = r.num_nodes;
    constexpr Pos kMissing = std::numeric_limits<Pos>::max();
    // Each pair's position and smaller-end rank, as the scan of the map meets
    // them, so that the counting sort reads them back without a second scan. The
    // scan goes by blocks of positions, each listing its own pairs (a team of
    // threads on a large map); the lists are then joined in position order. The buffer holds
    // the halves' positions afterwards.
    //
    // The scan also writes the lengths, which lie beside the map's own entries (by
    // position): 0 for a pair to measure, 1 for an original edge and an empty
    // slot; a half missing from the map also counts 1 (measure_lengths). Written
    // once, by blocks on the team (the first touch of its memory).
    const std::size_t slots = map.positions() - 1;
    std::unique_ptr<Len[]> length(new Len[map.positions()]);
    prefer_huge_pages(length.get(), map.positions() * sizeof(Len));
    length[slots] = 1;
    const std::size_t scan_blocks = block_count(slots, kScanBlock);
    std::vector<std::vector<Pos>> found(scan_blocks);
    const int scan_threads = threads_for_work(scan_blocks, static_cast<double>(map.size()), kMapLookupFork);
    for_each_block(slots, kScanBlock, scan_threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::vector<Pos>& own = found[block];
        for (std::size_t pos = begin; pos < end; ++pos) {
            length[pos] = 1;
            // A hint only: the ranks of the pair a few slots ahead (the scan
            // meets pairs in random node order).
            if (const std::size_t ahead = pos + kPrefetchAhead; ahead < end) {
                const uint64_t key = map.key_at(ahead);
                if (key != detail::kEmptyPairKey) {
                    __builtin_prefetch(r.rank.data() + pair_key_first(key));
                    __builtin_prefetch(r.rank.data() + pair_key_second(key));
                    const uint32_t m = map.value_at(ahead);
                    if (m < n) __builtin_prefetch(r.rank.data() + m);
                }
            }
            const uint64_t key = map.key_at(pos);
            if (key == detail::kEmptyPairKey) continue;
            // Pairs are in range (so the all-ones key, stored apart, is none):
            // check_entry_pairs checked them, rebuild_middle_map takes them from
            // checked overlays.
            const uint32_t u = pair_key_first(key);
            const uint32_t v = pair_key_second(key);
            const uint32_t m = map.value_at(pos);
            if (m == INVALID_NODE) continue;
            if (m >= n || r.rank[m] >= r.rank[u] || r.rank[m] >= r.rank[v])
                invalid("middle map node must rank below both ends of its pair");
            length[pos] = 0;
            own.push_back(static_cast<Pos>(pos));
            own.push_back(static_cast<Pos>(std::min(r.rank[u], r.rank[v])));
        }
    });
    // The lists joined in slot order (each block copies its own to its place), and
    // the pairs ordered by smaller-end rank with a stable radix sort (passes of up
    // to 11 bits, block by block: the order of the pairs of one rank stays the
    // slot order, whatever the number of threads). Then only the positions.
    std::vector<std::size_t> list_start(scan_blocks + 1, 0);
    for (std::size_t b = 0; b < scan_blocks; ++b) list_start[b + 1] = list_start[b] + found[b].size() / 2;
    const std::size_t shortcut_pairs = list_start.back();
    if (shortcut_pairs == 0) return;
    std::unique_ptr<Pos[]> scratch(new Pos[2 * shortcut_pairs]);
    prefer_huge_pages(scratch.get(), 2 * shortcut_pairs * sizeof(Pos));
    for_each_block(scan_blocks, 1, scan_threads, [&](std::size_t block, std::size_t, std::size_t) {
        std::vector<Pos>& own = found[block];
        if (!own.empty()) std::memcpy(scratch.get() + 2 * list_start[block], own.data(), own.size() * sizeof(Pos));
        std::vector<Pos>().swap(own);
    });
    unsigned rank_bits = 1;
    while (rank_bits < 32 && (uint64_t{n - 1} >> rank_bits) != 0) ++rank_bits;
    const unsigned passes = (rank_bits + 10) / 11;
    const unsigned pass_bits = (rank_bits + passes - 1) / passes;
    const std::size_t pair_blocks = block_count(shortcut_pairs, kEntryBlock);
    const int sort_threads = threads_for_work(pair_blocks, static_cast<double>(shortcut_pairs), kMapLookupFork);
    std::unique_ptr<Pos[]> sorted(new Pos[shortcut_pairs]);
    prefer_huge_pages(sorted.get(), shortcut_pairs * sizeof(Pos));
    {
        std::unique_ptr<Pos[]> other(passes > 1 ? new Pos[2 * shortcut_pairs] : nullptr);
        prefer_huge_pages(other.get(), passes > 1 ? 2 * shortcut_pairs * sizeof(Pos) : 0);
        Pos* from = scratch.get();
        Pos* to = other.get();
        for (unsigned pass = 0; pass < passes; ++pass) {
            const unsigned shift = pass * pass_bits;
            const bool last = pass + 1 == passes;
            const Pos mask = static_cast<Pos>((std::size_t{1} << pass_bits) - 1);
            place_by_bucket(kEntryBlock, 
                shortcut_pairs, std::size_t{1} << pass_bits, sort_threads,
                [&](std::size_t i) { return static_cast<std::size_t>((from[2 * i + 1] >> shift) & mask); },
                [&](std::size_t i, std::size_t at) {
                    if (last) {
                        sorted[at] = from[2 * i];
                    } else {
                        to[2 * at] = from[2 * i];
                        to[2 * at + 1] = from[2 * i + 1];
                    }
                });
            std::swap(from, to);
        }
    }
    // The positions in the map of every pair's two halves, in rank order (lookups
    // that only read the table, so a large map shares them out to a team of
    // threads, each filling its own slots; kMissing for a half not in the map).
    // The lengths that follow then read them front to back.
    Pos* halves = scratch.get();
    auto position = [&](uint64_t key) -> Pos {
        const std::size_t at = map.position(key);
        return at == Map::npos ? kMissing : static_cast<Pos>(at);
    };
    // In blocks of pairs: one interrupt poll per block. Blocks are taken in turn:
    // pairs of higher rank have ends with more entries to search, so equal
    // shares of the blocks would leave the thread with the top ranks last.
    const int threads = threads_for_work(block_count(shortcut_pairs, kLookupBlock),
                                         2.0 * static_cast<double>(shortcut_pairs), kMapLookupFork);
    for_each_block_in_turn(shortcut_pairs, kLookupBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            // A hint only: the pair three steps ahead, where its halves' search
            // starts two steps ahead (entries: each node's start), and its halves'
            // slots one step ahead.
            if (i + 3 * kPrefetchAhead < shortcut_pairs) map.prefetch_position(sorted[i + 3 * kPrefetchAhead]);
            if (i + 2 * kPrefetchAhead < shortcut_pairs) {
                const std::size_t ahead = sorted[i + 2 * kPrefetchAhead];
                prefetch_search(map, pair_key_first(map.key_at(ahead)), map.value_at(ahead));
            }
            if (i + kPrefetchAhead < shortcut_pairs) {
                const std::size_t ahead = sorted[i + kPrefetchAhead];
                const uint64_t key = map.key_at(ahead);
                const uint32_t m = map.value_at(ahead);
                map.prefetch(pair_key(pair_key_first(key), m));
                map.prefetch(pair_key(m, pair_key_second(key)));
            }
            const uint64_t key = map.key_at(sorted[i]);
            const uint32_t m = map.value_at(sorted[i]);
            halves[2 * i] = position(pair_key(pair_key_first(key), m));
            halves[2 * i + 1] = position(pair_key(m, pair_key_second(key)));
        }
    });
    measure_lengths<Map, Pos, Len>(map, limit, sorted.get(), halves, shortcut_pairs, length.get(), threads);
}

// `map`: the hierarchy's table, or the entries it is filled from (SortedEntries).
template <typename Map>
void check_middle_map(const ContractionResult& r, const Map& map) {
    // A genuine unpacking is a walk over final edges; allow twice the size of the
    // whole hierarchy before calling a map malformed.
    const uint64_t limit =
        2 * (static_cast<uint64_t>(r.num_nodes) + map.size() + r.up_targets.size() + r.down_targets.size());
    if (map.positions() < UINT32_MAX && limit < UINT32_MAX)
        check_middle_map_as<Map, uint32_t, uint32_t>(r, map, limit);
    else
        check_middle_map_as<Map, std::size_t, uint64_t>(r, map, limit);
}

void check_hierarchy(const ContractionResult& r) {
    const uint32_t n = r.num_nodes;
    if (n == INVALID_NODE) invalid("num_nodes must be below 4294967295");
    if (r.rank.size() != n || r.order.size() != n) invalid("rank and order must hold num_nodes entries");
    const int threads = check_threads(r);
    if (!all_nodes(n, threads, [&](std::size_t v) { return r.rank[v] < n && r.order[r.rank[v]] == v; }))
        invalid("rank and order must be inverse permutations");
    check_overlay(r, "upward", r.up_offsets, r.up_targets, r.up_weights, r.up_middle, threads);
    check_overlay(r, "downward", r.down_offsets, r.down_targets, r.down_weights, r.down_middle, threads);
}

// The map's entries in ascending key order, as they lie in the file (12 bytes
// each), so that one hierarchy always gives the same file (the table's own order
// differs between processes). Keys are pairs of nodes below num_nodes: they are
// placed in two steps, as the table holds them at random: first into 256 runs of
// consecutive first nodes (few places written at once, so the writes stream),
// then each run, small enough to stay in cache, by its first node (a counting
// sort) straight into its place in the file's order, and each node's pairs by
// their second. The table is taken in blocks of slots and the runs one at a time,
// by a team of threads on a large map; keys are distinct, so the order does not
// depend on the split. The buffers are written once, each part by the thread that
// fills it (no zero-fill first). A comparison sort of the whole map only for pairs
// out of range.
struct RawEntry {
    uint64_t key;
    uint32_t middle;
};

// Pairs of one node up to which an insertion sort orders them.
constexpr std::size_t kFewPairs = 16;

void put_entry(char* at, uint64_t key, uint32_t middle) {
    std::memcpy(at, &key, sizeof key);
    std::memcpy(at + sizeof key, &middle, sizeof middle);
}

// The threads sorted_entries would use for `ch`'s map under the cap.
int entry_sort_threads(const ContractionResult& ch) {
    const FlatHashMap<uint32_t>& map = ch.middle_map;
    if (map.empty()) return 1;
    return threads_for_work(block_count(map.positions() - 1, kScanBlock), static_cast<double>(map.size()),
                            kMapLookupFork);
}

// At most `team` threads.
std::unique_ptr<char[]> sorted_entries(const ContractionResult& ch, int team) {
    const FlatHashMap<uint32_t>& map = ch.middle_map;
    std::unique_ptr<char[]> bytes(new char[map.size() * kMapEntryBytes]);
    prefer_huge_pages(bytes.get(), map.size() * kMapEntryBytes);
    const uint32_t n = ch.num_nodes;
    auto compare_all = [&] {
        std::vector<std::pair<uint64_t, uint32_t>> entries;
        entries.reserve(map.size());
        for (auto entry : map) entries.emplace_back(entry.first, entry.second);
        std::sort(entries.begin(), entries.end());
        for (std::size_t i = 0; i < entries.size(); ++i)
            put_entry(bytes.get() + i * kMapEntryBytes, entries[i].first, entries[i].second);
        return std::move(bytes);
    };
    if (map.empty()) return bytes;
    if (n == 0 || map.contains(detail::kEmptyPairKey)) return compare_all();
    constexpr std::size_t kRuns = 256;
    unsigned shift = 0;
    while ((static_cast<uint64_t>(n - 1) >> shift) >= kRuns) ++shift;
    const std::size_t slots = map.positions() - 1;
    const std::size_t blocks = block_count(slots, kScanBlock);
    const int threads = std::min(team, threads_for_work(blocks, static_cast<double>(map.size()), kMapLookupFork));
    // Per block, its pairs in each run; a block with a pair out of range says so.
    std::vector<std::size_t> at(blocks * kRuns, 0);
    std::vector<uint8_t> out_of_range(blocks, 0);
    for_each_block(slots, kScanBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t* count = at.data() + block * kRuns;
        for (std::size_t pos = begin; pos < end; ++pos) {
            const uint64_t key = map.key_at(pos);
            if (key == detail::kEmptyPairKey) continue;
            if (pair_key_first(key) >= n) {
                out_of_range[block] = 1;
                return;
            }
            ++count[pair_key_first(key) >> shift];
        }
    });
    for (uint8_t out : out_of_range)
        if (out) return compare_all();
    // Where each block writes in each run: runs in order, blocks in order within one.
    const std::vector<std::size_t> run_start = bucket_starts(at, blocks, kRuns);
    // Not value-initialised: every entry is written before it is read.
    std::unique_ptr<RawEntry[]> runs(new RawEntry[map.size()]);
    prefer_huge_pages(runs.get(), map.size() * sizeof(RawEntry));
    for_each_block(slots, kScanBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t* to = at.data() + block * kRuns;
        for (std::size_t pos = begin; pos < end; ++pos) {
            const uint64_t key = map.key_at(pos);
            if (key == detail::kEmptyPairKey) continue;
            runs[to[pair_key_first(key) >> shift]++] = RawEntry{key, map.value_at(pos)};
        }
    });
    // Runs up to the last node's, taken one at a time by whichever thread is
    // free: they differ in size.
    const std::size_t used_runs = ((n - 1) >> shift) + 1;
    const int run_threads =
        std::min(team, threads_for_work(used_runs, static_cast<double>(map.size()), kMapLookupFork));
    for_each_block_in_turn(used_runs, 1, run_threads, [&](std::size_t run, std::size_t, std::size_t) {
        const std::size_t first_node = run << shift;
        if (run_start[run] == run_start[run + 1]) return;
        const std::size_t nodes = std::min<std::size_t>(n, (run + 1) << shift) - first_node;
        // Counted per node, then placed straight where the file has them:
        // place[u] is where node u's next entry goes, so that afterwards it is
        // where node u + 1's begin.
        std::vector<std::size_t> place(nodes + 1, 0);
        for (std::size_t i = run_start[run]; i < run_start[run + 1]; ++i)
            ++place[pair_key_first(runs[i].key) - first_node + 1];
        for (std::size_t u = 0; u < nodes; ++u) place[u + 1] += place[u];
        char* out = bytes.get() + run_start[run] * kMapEntryBytes;
        for (std::size_t i = run_start[run]; i < run_start[run + 1]; ++i)
            put_entry(out + place[pair_key_first(runs[i].key) - first_node]++ * kMapEntryBytes, runs[i].key,
                      runs[i].middle);
        // Each node's pairs by their second node: most nodes have a handful,
        // sorted where they lie; the few at the top of the hierarchy have
        // thousands, sorted in a copy.
        std::vector<RawEntry> many;
        for (std::size_t u = 0; u < nodes; ++u) {
            const std::size_t from = u == 0 ? 0 : place[u - 1];
            if (place[u] - from > kFewPairs) {
                many.resize(place[u] - from);
                for (std::size_t i = from; i < place[u]; ++i)
                    many[i - from] = RawEntry{entry_key(out, i), entry_middle(out, i)};
                std::sort(many.begin(), many.end(),
                          [](const RawEntry& a, const RawEntry& b) { return a.key < b.key; });
                for (std::size_t i = from; i < place[u]; ++i)
                    put_entry(out + i * kMapEntryBytes, many[i - from].key, many[i - from].middle);
                continue;
            }
            for (std::size_t i = from + 1; i < place[u]; ++i) {
                const uint64_t key = entry_key(out, i);
                const uint32_t middle = entry_middle(out, i);
                std::size_t j = i;
                for (; j > from && entry_key(out, j - 1) > key; --j)
                    std::memcpy(out + j * kMapEntryBytes, out + (j - 1) * kMapEntryBytes, kMapEntryBytes);
                put_entry(out + j * kMapEntryBytes, key, middle);
            }
        }
    });
    return bytes;
}

}  // namespace

uint64_t ch_file_size(const ContractionResult& ch) {
    const uint64_t header = sizeof(kMagic) + 2 * sizeof(uint32_t) + sizeof(uint64_t);
    const uint64_t counts = 10 * sizeof(uint64_t);
    const uint64_t u32 = sizeof(uint32_t);
    const uint64_t elements = (ch.up_offsets.size() + ch.up_targets.size() + ch.up_middle.size() +
                               ch.down_offsets.size() + ch.down_targets.size() + ch.down_middle.size() +
                               ch.rank.size() + ch.order.size()) *
                                  u32 +
                              (ch.up_weights.size() + ch.down_weights.size()) * sizeof(double);
    return header + counts + elements + u32 + ch.middle_map.size() * kMapEntryBytes + kChecksumBytes;
}

namespace {

// The bytes before the map's entries as ranges in file order: the small fields
// here, the arrays where they lie. Filled in place (the ranges point into it).
struct FileHead {
    char header[sizeof(kMagic) + 2 * sizeof(uint32_t) + sizeof(uint64_t)];
    uint64_t counts[10];
    uint32_t map_size;
    std::vector<ByteRange> ranges;

    explicit FileHead(const ContractionResult& ch) {
        const uint32_t version = kCHFileVersion;
        std::memcpy(header, kMagic, sizeof(kMagic));
        std::memcpy(header + 4, &version, sizeof version);
        std::memcpy(header + 8, &ch.num_nodes, sizeof ch.num_nodes);
        std::memcpy(header + 12, &ch.graph_fingerprint, sizeof ch.graph_fingerprint);
        ranges.push_back(ByteRange{header, sizeof header});
        std::size_t i = 0;
        const auto array = [&](const auto& v) {
            counts[i] = v.size();
            ranges.push_back(ByteRange{&counts[i++], sizeof(uint64_t)});
            if (!v.empty()) ranges.push_back(ByteRange{v.data(), v.size() * sizeof(v[0])});
        };
        array(ch.up_offsets);
        array(ch.up_targets);
        array(ch.up_weights);
        array(ch.up_middle);
        array(ch.down_offsets);
        array(ch.down_targets);
        array(ch.down_weights);
        array(ch.down_middle);
        array(ch.rank);
        array(ch.order);
        map_size = static_cast<uint32_t>(ch.middle_map.size());
        ranges.push_back(ByteRange{&map_size, sizeof map_size});
    }
    FileHead(const FileHead&) = delete;
    FileHead& operator=(const FileHead&) = delete;
};

void write_ranges(std::ostream& out, const std::vector<ByteRange>& ranges) {
    for (const ByteRange& r : ranges) out.write(static_cast<const char*>(r.data), static_cast<std::streamsize>(r.size));
}

}  // namespace

// The stream takes the bytes in file order; the entries must first be put in key
// order and every byte summed. On a map worth a team, putting the entries in
// order takes about as long as writing the arrays: a thread of its own writes
// those meanwhile (plain writes, no sum) while a team one thread smaller (the
// cap holds) sorts the entries and then sums the whole file in slices. The bytes
// are the same either way.
void write_ch_file(std::ostream& out, const ContractionResult& ch) {
    const FileHead head(ch);
    const std::size_t entry_bytes = ch.middle_map.size() * kMapEntryBytes;
    std::unique_ptr<char[]> entries;
    const auto sum_all = [&](int threads) {
        std::vector<ByteRange> all = head.ranges;
        all.push_back(ByteRange{entries.get(), entry_bytes});
        return crc32_of_ranges(all.data(), all.size(), threads);
    };
    const int team = entry_sort_threads(ch);
    uint32_t sum = 0;
    bool done = false;
    if (team >= 2) {
        ParallelErrors errors;
        std::thread writer;
        try {
            writer = std::thread([&] { errors.run([&] { write_ranges(out, head.ranges); }); });
        } catch (const std::system_error&) {
            // No thread to be had: one after the other.
        }
        if (writer.joinable()) {
            try {
                entries = sorted_entries(ch, team - 1);
                sum = sum_all(team - 1);
            } catch (...) {
                writer.join();
                throw;
            }
            writer.join();
            errors.rethrow();
            done = true;
        }
    }
    if (!done) {
        write_ranges(out, head.ranges);
        entries = sorted_entries(ch, team);
        sum = sum_all(team);
    }
    out.write(entries.get(), static_cast<std::streamsize>(entry_bytes));
    out.write(reinterpret_cast<const char*>(&sum), sizeof sum);
}

ContractionResult read_ch_file(std::istream& stream, uint32_t* version_read, const PositionedSource* file) {
    ChecksummedReader in(stream, file);
    if (!in.magic(kMagic)) throw std::runtime_error("Invalid magic: expected NBCH");
    const uint32_t version = in.u32();
    if (version < 1 || version > kCHFileVersion)
        throw std::runtime_error("Unsupported CH version: " + std::to_string(version));
    if (version_read != nullptr) *version_read = version;
    const bool checked = version >= kFirstCheckedCHFileVersion;

    ContractionResult r;
    r.num_nodes = in.u32();
    if (checked) r.graph_fingerprint = in.u64();
    read_overlay(in, version, r.up_offsets, r.up_targets, r.up_weights, r.up_middle);
    read_overlay(in, version, r.down_offsets, r.down_targets, r.down_weights, r.down_middle);
    if (version >= 4) {
        r.rank = in.vector<uint32_t>();
    } else {
        const std::vector<uint16_t> narrow = in.vector<uint16_t>();
        r.rank.assign(narrow.begin(), narrow.end());
    }
    r.order = in.vector<uint32_t>();
    MapEntries entries = version >= 2 ? read_middle_map(in) : MapEntries{};
    // The sum before the structure: a damaged file is called damaged.
    if (checked) in.verify("Invalid CH file: ");

    check_hierarchy(r);
    // Entries written here ascend, and are checked as they lie before they fill
    // the table; others (duplicates keep the last) are checked in the table.
    if (version == 1) {
        rebuild_middle_map(r);
        check_middle_map(r, r.middle_map);
    } else if (check_entry_pairs(r, entries) && entries.size() > 0) {
        check_middle_map(r, sorted_view(r, entries));
        fill_middle_map(r, entries);
    } else {
        fill_middle_map(r, entries);
        check_middle_map(r, r.middle_map);
    }
    return r;
}

void ContractionResult::save(const std::string& path) const {
    std::ofstream out = open_for_writing(path, "save");
    write_ch_file(out, *this);
    finish_writing(out, path);
}

ContractionResult ContractionResult::load(const std::string& path) {
    std::ifstream in = open_for_reading(path, "load");
    const PositionedFile file(path);
    return read_ch_file(in, nullptr, &file);
}

}  // namespace nubrix
