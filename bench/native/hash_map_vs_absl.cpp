// core/flat_hash_map.h against absl::flat_hash_map / flat_hash_set on the
// hierarchy's own lookups, read from a saved hierarchy file:
//
// - unpack:  every shortcut of both overlays unpacked into original edges through
//            the middle map (the lookups of CHQuery::route and the shortcut index);
// - random:  the middle map's keys in random order, plus a quarter misses;
// - build:   filling a reserved map with every middle-map entry (the assembly);
// - blocked: per query a handful of blocked pairs inserted, a few thousand overlay
//            pairs tested (nearly all misses), the set cleared (BlockedCHQuery).
//
// absl runs twice: with its own hash (seeded once per process) and with our
// per-table salted mixer, the hash the library keeps whichever table it uses
// (keys come from files and callers, so the slot function must be secret per
// table).
//
// Usage: hash_map_vs_absl HIERARCHY_FILE [REPEATS]
// Built only with -DNUBRIX_BENCH_ABSL=ON when CMake finds absl; not part of the
// library.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/flat_hash_map.h"
#include "core/pair_key.h"
#include "core/random.h"

using namespace nubrix;

namespace {

// Our slot function as an absl hasher: splitmix64 finaliser of key ^ salt, the
// salt drawn per table.
struct SaltedHash {
    uint64_t salt = detail::next_table_salt();
    std::size_t operator()(uint64_t key) const { return detail::pair_slot(key, salt, 0); }
};

using AbslMap = absl::flat_hash_map<uint64_t, uint32_t>;
using AbslSaltedMap = absl::flat_hash_map<uint64_t, uint32_t, SaltedHash>;
using AbslSet = absl::flat_hash_set<uint64_t>;
using AbslSaltedSet = absl::flat_hash_set<uint64_t, SaltedHash>;

const uint32_t* find_value(const FlatHashMap<uint32_t>& m, uint64_t key) { return m.lookup(key); }
template <typename M>
const uint32_t* find_value(const M& m, uint64_t key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

template <typename F>
double best_seconds(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

volatile uint64_t g_sink = 0;

struct Shortcut {
    uint32_t u, v;
};

// Unpacks every shortcut; returns the lookups made (the same for every map).
template <typename M>
uint64_t unpack_all(const M& map, const std::vector<Shortcut>& shortcuts, std::vector<Shortcut>& stack) {
    uint64_t lookups = 0, sum = 0;
    for (const Shortcut& s : shortcuts) {
        stack.clear();
        stack.push_back(s);
        while (!stack.empty()) {
            const Shortcut e = stack.back();
            stack.pop_back();
            ++lookups;
            const uint32_t* m = find_value(map, pair_key(e.u, e.v));
            if (m == nullptr || *m == INVALID_NODE) {
                sum += e.v;
            } else {
                stack.push_back({*m, e.v});
                stack.push_back({e.u, *m});
            }
        }
    }
    g_sink = g_sink + sum;
    return lookups;
}

template <typename M>
void random_lookups(const M& map, const std::vector<uint64_t>& keys) {
    uint64_t sum = 0;
    for (uint64_t k : keys) {
        const uint32_t* m = find_value(map, k);
        sum += m != nullptr ? *m : 1;
    }
    g_sink = g_sink + sum;
}

template <typename S>
__attribute__((noinline)) void blocked_queries(S& set, const std::vector<uint64_t>& blocked, const std::vector<uint64_t>& probes,
                     std::size_t per_query, std::size_t probes_per_query) {
    uint64_t hits = 0;
    std::size_t b = 0, p = 0;
    const std::size_t queries = probes.size() / probes_per_query;
    for (std::size_t q = 0; q < queries; ++q) {
        set.clear();
        for (std::size_t i = 0; i < per_query; ++i) set.insert(blocked[b++ % blocked.size()]);
        for (std::size_t i = 0; i < probes_per_query; ++i) hits += set.contains(probes[p++]) ? uint64_t{1} : uint64_t{0};
    }
    g_sink = g_sink + hits;
}

void report(const char* what, double ours, double absl, double salted, double per, const char* unit) {
    std::printf("%-10s ours %8.2f %s   absl %8.2f %s (%.2fx ours)   absl+salted %8.2f %s (%.2fx ours)\n", what,
                ours * per, unit, absl * per, unit, absl / ours, salted * per, unit, salted / ours);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HIERARCHY_FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const ContractionResult ch = ContractionResult::load(argv[1]);
    const FlatHashMap<uint32_t>& ours = ch.middle_map;
    std::printf("hierarchy: %u nodes, %zu middle-map entries, %zu + %zu overlay edges\n", ch.num_nodes, ours.size(),
                ch.up_targets.size(), ch.down_targets.size());

    AbslMap absl_map;
    AbslSaltedMap salted_map;
    absl_map.reserve(ours.size());
    salted_map.reserve(ours.size());
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(ours.size());
    for (auto e : ours) entries.emplace_back(e.first, e.second);
    Rng rng(20261215);
    for (std::size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[bounded(rng, i)]);
    for (const auto& [k, v] : entries) {
        absl_map.emplace(k, v);
        salted_map.emplace(k, v);
    }

    // unpack
    std::vector<Shortcut> shortcuts;
    for (uint32_t i = 0; i < ch.num_nodes; ++i) {
        for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e)
            if (ch.up_middle[e] != INVALID_NODE) shortcuts.push_back({i, ch.up_targets[e]});
        for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e)
            if (ch.down_middle[e] != INVALID_NODE) shortcuts.push_back({ch.down_targets[e], i});
    }
    std::vector<Shortcut> stack;
    const uint64_t lookups = unpack_all(ours, shortcuts, stack);
    if (unpack_all(absl_map, shortcuts, stack) != lookups || unpack_all(salted_map, shortcuts, stack) != lookups) {
        std::fprintf(stderr, "the maps disagree\n");
        return 1;
    }
    const double per_lookup = 1e9 / static_cast<double>(lookups);
    report("unpack", best_seconds(repeats, [&] { unpack_all(ours, shortcuts, stack); }),
           best_seconds(repeats, [&] { unpack_all(absl_map, shortcuts, stack); }),
           best_seconds(repeats, [&] { unpack_all(salted_map, shortcuts, stack); }), per_lookup, "ns");
    std::printf("           (%zu shortcuts, %llu lookups)\n", shortcuts.size(), static_cast<unsigned long long>(lookups));

    // random lookups, a quarter of them misses
    std::vector<uint64_t> keys;
    keys.reserve(entries.size() + entries.size() / 3);
    for (const auto& e : entries) keys.push_back(e.first);
    for (std::size_t i = 0; i < entries.size() / 3; ++i) {
        const uint32_t u = static_cast<uint32_t>(bounded(rng, ch.num_nodes));
        const uint32_t v = static_cast<uint32_t>(bounded(rng, ch.num_nodes));
        keys.push_back(pair_key(u, v));
    }
    for (std::size_t i = keys.size(); i > 1; --i) std::swap(keys[i - 1], keys[bounded(rng, i)]);
    const double per_key = 1e9 / static_cast<double>(keys.size());
    report("random", best_seconds(repeats, [&] { random_lookups(ours, keys); }),
           best_seconds(repeats, [&] { random_lookups(absl_map, keys); }),
           best_seconds(repeats, [&] { random_lookups(salted_map, keys); }), per_key, "ns");

    // build
    const double per_entry = 1e9 / static_cast<double>(entries.size());
    report("build",
           best_seconds(repeats, [&] {
               FlatHashMap<uint32_t> m;
               m.reserve(entries.size());
               for (const auto& [k, v] : entries) m.insert(k, v);
               g_sink = g_sink + m.size();
           }),
           best_seconds(repeats, [&] {
               AbslMap m;
               m.reserve(entries.size());
               for (const auto& [k, v] : entries) m.emplace(k, v);
               g_sink = g_sink + m.size();
           }),
           best_seconds(repeats, [&] {
               AbslSaltedMap m;
               m.reserve(entries.size());
               for (const auto& [k, v] : entries) m.emplace(k, v);
               g_sink = g_sink + m.size();
           }),
           per_entry, "ns");

    // blocked pairs: 8 per query, 4096 overlay pairs tested per query
    std::vector<uint64_t> overlay_keys;
    for (uint32_t i = 0; i < ch.num_nodes; ++i)
        for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e)
            overlay_keys.push_back(pair_key(i, ch.up_targets[e]));
    std::vector<uint64_t> probes;
    const std::size_t probes_per_query = 4096, per_query = 8, queries = 2000;
    probes.reserve(probes_per_query * queries);
    for (std::size_t i = 0; i < probes_per_query * queries; ++i)
        probes.push_back(overlay_keys[bounded(rng, overlay_keys.size())]);
    std::vector<uint64_t> blocked;
    for (std::size_t i = 0; i < per_query * queries; ++i) blocked.push_back(overlay_keys[bounded(rng, overlay_keys.size())]);
    SmallPairSet small;
    AbslSet absl_set;
    AbslSaltedSet salted_set;
    const double per_query_us = 1e6 / static_cast<double>(queries);
    report("blocked",
           best_seconds(repeats, [&] { blocked_queries(small, blocked, probes, per_query, probes_per_query); }),
           best_seconds(repeats, [&] { blocked_queries(absl_set, blocked, probes, per_query, probes_per_query); }),
           best_seconds(repeats, [&] { blocked_queries(salted_set, blocked, probes, per_query, probes_per_query); }),
           per_query_us, "us/query");
    return 0;
}
