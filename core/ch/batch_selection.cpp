#include "core/ch/batch_selection.h"

#include <algorithm>

#include "core/generation_stamp.h"

namespace nubrix {

namespace {

// (priority, id): a total order, so every sort and merge below has one result.
struct Before {
    const double* priority;
    bool operator()(uint32_t a, uint32_t b) const {
        return priority[a] < priority[b] || (priority[a] == priority[b] && a < b);
    }
};

// The same order as Before, with the priorities at hand.
struct KeyedBefore {
    bool operator()(const KeyedNode& a, const KeyedNode& b) const {
        return a.priority < b.priority || (a.priority == b.priority && a.node < b.node);
    }
};

// Below this many nodes a sort, filter or merge is one task: cutting it would
// cost more than it saves.
constexpr std::size_t kPieceNodes = 4096;
// Pieces of a large filter or merge; sorts use up to 16 sorted runs.
constexpr std::size_t kMergePieces = 64;
constexpr std::size_t kSortRuns = 16;
// A sort is cut into runs of at least this many nodes, and a merge of a sort's
// round into parts of at least this many: a sort's comparisons cost more than a
// filter's steps (about half of them mispredicted), so that the few thousand
// nodes moved by an iteration are sorted by all threads.
constexpr std::size_t kSortRunNodes = 512;
constexpr std::size_t kMergePartNodes = 256;

std::size_t cut(std::size_t count, std::size_t i, std::size_t pieces) { return count * i / pieces; }

// Part j of `parts` of the merge of the sorted ranges a and b into out (a.size +
// b.size entries): a is cut into equal parts, and part j takes its part of a and
// the entries of b that come before the next part's first entry (and not before
// its own). Keys are distinct, so the parts meet exactly and the parts together
// write the whole merge.
template <typename T, typename Less>
void merge_part(const T* a, std::size_t na, const T* b, std::size_t nb, T* out, const Less& less, std::size_t j,
                std::size_t parts) {
    const auto b_cut = [&](std::size_t k) -> std::size_t {
        if (k == 0) return 0;
        const std::size_t i = cut(na, k, parts);
        if (i == na) return nb;
        return static_cast<std::size_t>(std::lower_bound(b, b + nb, a[i], less) - b);
    };
    const std::size_t a0 = cut(na, j, parts);
    const std::size_t a1 = cut(na, j + 1, parts);
    const std::size_t b0 = b_cut(j);
    const std::size_t b1 = b_cut(j + 1);
    std::merge(a + a0, a + a1, b + b0, b + b1, out + a0 + b0, less);
}

void merge_in_pieces(const uint32_t* a, std::size_t na, const uint32_t* b, std::size_t nb, uint32_t* out,
                     const Before& less, const TaskRunner& run) {
    const std::size_t parts = na + nb < kPieceNodes ? 1 : kMergePieces;
    run(parts, [&](std::size_t j) { merge_part(a, na, b, nb, out, less, j, parts); });
}

// Sorts v: runs sorted by separate tasks, then merged pairwise round by round,
// every merge of a round cut into parts that run at once.
template <typename T, typename Less>
void sort_in_pieces(std::vector<T>& v, std::vector<T>& scratch, const Less& less, const TaskRunner& run) {
    const std::size_t n = v.size();
    std::size_t runs = 1;
    while (runs < kSortRuns && n / (2 * runs) >= kSortRunNodes) runs *= 2;
    if (runs == 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    run(runs, [&](std::size_t r) { std::sort(v.data() + cut(n, r, runs), v.data() + cut(n, r + 1, runs), less); });
    scratch.resize(n);
    for (std::size_t width = 1; width < runs; width *= 2) {
        const std::size_t pairs = runs / (2 * width);
        const std::size_t parts = std::max<std::size_t>(1, std::min(kMergePieces / pairs, n / (pairs * kMergePartNodes)));
        run(pairs * parts, [&](std::size_t t) {
            const std::size_t k = t / parts;
            const std::size_t lo = cut(n, 2 * width * k, runs);
            const std::size_t mid = cut(n, 2 * width * k + width, runs);
            const std::size_t hi = cut(n, 2 * width * (k + 1), runs);
            merge_part(v.data() + lo, mid - lo, v.data() + mid, hi - mid, scratch.data() + lo, less, t % parts, parts);
        });
        v.swap(scratch);
    }
}

}  // namespace

BatchSelector::BatchSelector(uint32_t n, const std::vector<double>& priority, const TaskRunner& run)
    : sorted_(n), mark_(n, 0) {
    // All nodes at once: sorted by index, since the keyed copy and its scratch
    // would cost more in fresh memory than their comparisons save.
    for (uint32_t i = 0; i < n; ++i) sorted_[i] = i;
    std::vector<uint32_t> scratch;
    sort_in_pieces(sorted_, scratch, Before{priority.data()}, run);
}

void BatchSelector::sort_by_priority(const uint32_t* nodes, std::size_t count, const std::vector<double>& priority,
                                     std::vector<uint32_t>& out, const TaskRunner& run) {
    keyed_.resize(count);
    const std::size_t pieces = count < kPieceNodes ? 1 : kMergePieces;
    run(pieces, [&](std::size_t p) {
        for (std::size_t i = cut(count, p, pieces); i < cut(count, p + 1, pieces); ++i)
            keyed_[i] = KeyedNode{priority[nodes[i]], nodes[i]};
    });
    sort_in_pieces(keyed_, scratch_, KeyedBefore{}, run);
    out.resize(count);
    run(pieces, [&](std::size_t p) {
        for (std::size_t i = cut(count, p, pieces); i < cut(count, p + 1, pieces); ++i) out[i] = keyed_[i].node;
    });
}

void BatchSelector::select(const ContractionState& state, uint32_t batch_size, Batch& batch) {
    advance_generation(stamp_, [this] { std::fill(mark_.begin(), mark_.end(), 0); });
    batch.nodes.clear();
    batch.dense.clear();
    batch.tasks.clear();
    const uint8_t* contracted = state.contracted.data();
    uint32_t* mark = mark_.data();
    const std::size_t live = sorted_.size();
    // The walk reads the marks of nodes scattered over the graph, and the lists
    // of those it takes: both are fetched ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < live && batch.nodes.size() < batch_size; ++i) {
        if (i + kAhead < live) __builtin_prefetch(mark + sorted_[i + kAhead]);
        if (i + kAhead / 2 < live) {
            __builtin_prefetch(state.out_arcs.header_address(sorted_[i + kAhead / 2]));
            __builtin_prefetch(state.in_arcs.header_address(sorted_[i + kAhead / 2]));
        }
        // The arcs themselves once their list's header has come.
        if (i + kAhead / 4 < live && mark[sorted_[i + kAhead / 4]] != stamp_) {
            __builtin_prefetch(state.out_arcs[sorted_[i + kAhead / 4]].data());
            __builtin_prefetch(state.in_arcs[sorted_[i + kAhead / 4]].data());
        }
        const uint32_t v = sorted_[i];
        if (mark[v] == stamp_) continue;
        const auto slot = static_cast<uint32_t>(batch.nodes.size());
        batch.nodes.push_back(v);
        uint32_t live_arcs = 0;
        for (const WorkingArc& a : state.out_arcs[v]) {
            if (contracted[a.neighbor] != 0) continue;
            mark[a.neighbor] = stamp_;
            ++live_arcs;
        }
        const ArcSpan<const WorkingArc> in = state.in_arcs[v];
        for (uint32_t k = 0; k < in.size(); ++k) {
            if (contracted[in[k].neighbor] != 0) continue;
            mark[in[k].neighbor] = stamp_;
            ++live_arcs;
            batch.tasks.emplace_back(slot, k);
        }
        batch.dense.push_back(is_dense(state, live_arcs));
    }
}

void BatchSelector::refresh(const ContractionState& state, const std::vector<double>& priority,
                            const std::vector<uint32_t>& changed, const TaskRunner& run) {
    const Before less{priority.data()};
    const uint32_t moved = advance_generation(stamp_, [this] { std::fill(mark_.begin(), mark_.end(), 0); });
    for (const uint32_t x : changed) mark_[x] = moved;
    // The nodes that stay where they are, in pieces: each counts, then copies.
    const uint8_t* contracted = state.contracted.data();
    const std::size_t live = sorted_.size();
    const std::size_t pieces = live < kPieceNodes ? 1 : kMergePieces;
    std::vector<std::size_t> start(pieces + 1, 0);
    const auto stays = [&](uint32_t v) { return contracted[v] == 0 && mark_[v] != moved; };
    run(pieces, [&](std::size_t p) {
        std::size_t count = 0;
        for (std::size_t i = cut(live, p, pieces); i < cut(live, p + 1, pieces); ++i) count += stays(sorted_[i]);
        start[p + 1] = count;
    });
    for (std::size_t p = 0; p < pieces; ++p) start[p + 1] += start[p];
    kept_.resize(start[pieces]);
    run(pieces, [&](std::size_t p) {
        std::size_t at = start[p];
        for (std::size_t i = cut(live, p, pieces); i < cut(live, p + 1, pieces); ++i)
            if (stays(sorted_[i])) kept_[at++] = sorted_[i];
    });
    sort_by_priority(changed.data(), changed.size(), priority, moving_, run);
    sorted_.resize(kept_.size() + moving_.size());
    merge_in_pieces(kept_.data(), kept_.size(), moving_.data(), moving_.size(), sorted_.data(), less, run);
}

}  // namespace nubrix
