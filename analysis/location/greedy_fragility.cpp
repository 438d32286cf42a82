#include "analysis/location/greedy_fragility.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/four_ary_heap.h"
#include "core/generation_stamp.h"
#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

constexpr uint32_t kEnd = INVALID_NODE;  // end of the candidate list
// Relative slack of the bounding distances over the walks they measure: covers
// the rounding of sums of up to 2^32 nonnegative terms (each within 2^-53).
constexpr double kBoundSlack = 1e-6;

}  // namespace

// Per-thread buffers of the subtree searches, kept in a pool across steps.
struct GreedyFragility::Workspace {
    std::vector<double> dist;  // valid on the subtree being searched only
    std::vector<double> at_samples;
    IsolationScratch scratch;
    QuadHeap heap;
    // The detour searches of the bounds: distances valid where mark == generation.
    std::vector<double> detour;
    std::vector<uint32_t> mark;
    uint32_t generation = 0;
};

GreedyFragility::GreedyFragility(const WorkingGraphIndex& index, const IsolationScorer& scorer, uint32_t center,
                                 const std::vector<double>& baseline, const std::vector<uint32_t>& baseline_parent,
                                 const std::vector<ShortestPathEdge>& candidates, GreedyFragilityLimits limits)
    : index_(index),
      scorer_(scorer),
      candidates_(candidates),
      limits_(limits),
      center_(center),
      closed_(index),
      dist_(baseline),
      parent_(baseline_parent) {
    const uint32_t n = index.node_count();
    sample_of_.assign(n, INVALID_NODE);
    const std::vector<uint32_t>& nodes = scorer.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (scorer.counted(i)) sample_of_[nodes[i]] = static_cast<uint32_t>(i);
    current_at_samples_.resize(nodes.size());
    stamp_.assign(n, 0);

    const auto count = static_cast<uint32_t>(candidates.size());
    next_.resize(count);
    prev_.resize(count);
    removed_.assign(count, 0);
    candidate_stamp_.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        next_[i] = i + 1 < count ? i + 1 : kEnd;
        prev_[i] = i > 0 ? i - 1 : kEnd;
        by_pair_[undirected_pair_key(candidates[i].tail, candidates[i].head)].push_back(i);
    }
    head_ = count > 0 ? 0 : kEnd;
    rebuild_tree();
    IsolationScratch scratch;
    current_risk_ = scorer_.risk(dist_, scratch);
}

GreedyFragility::~GreedyFragility() = default;

void GreedyFragility::rebuild_tree() {
    const uint32_t n = index_.node_count();
    // Children lists by a counting sort of the parent links.
    std::vector<uint32_t> child_offsets(static_cast<std::size_t>(n) + 1, 0);
    for (uint32_t y = 0; y < n; ++y)
        if (parent_[y] != INVALID_NODE) ++child_offsets[parent_[y] + 1];
    for (uint32_t x = 0; x < n; ++x) child_offsets[x + 1] += child_offsets[x];
    std::vector<uint32_t> children(child_offsets[n]);
    {
        std::vector<uint32_t> next(child_offsets.begin(), child_offsets.end() - 1);
        for (uint32_t y = 0; y < n; ++y)
            if (parent_[y] != INVALID_NODE) children[next[parent_[y]]++] = y;
    }
    // Preorder by an explicit stack (trees of road graphs are deep).
    preorder_.clear();
    entry_.assign(n, INVALID_NODE);
    exit_.assign(n, INVALID_NODE);
    std::vector<uint32_t> stack{center_};
    while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        entry_[x] = static_cast<uint32_t>(preorder_.size());
        preorder_.push_back(x);
        for (uint32_t c = child_offsets[x + 1]; c > child_offsets[x]; --c) stack.push_back(children[c - 1]);
    }
    std::vector<uint32_t> size(n, 0);
    for (std::size_t p = preorder_.size(); p-- > 0;) {
        const uint32_t x = preorder_[p];
        size[x] += 1;
        if (x != center_) size[parent_[x]] += size[x];
        exit_[x] = entry_[x] + size[x];
    }

    reached_.clear();
    const std::vector<uint32_t>& nodes = scorer_.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        current_at_samples_[i] = dist_[nodes[i]];
        if (scorer_.counted(i) && dist_[nodes[i]] < NOT_REACHED)
            reached_.emplace_back(entry_[nodes[i]], static_cast<uint32_t>(i));
    }
    std::sort(reached_.begin(), reached_.end());
    frozen_ = reached_.empty();
}

uint32_t GreedyFragility::subtree_root(uint32_t u, uint32_t v) const {
    if (v != center_ && parent_[v] == u) return v;
    if (u != center_ && parent_[u] == v) return u;
    return INVALID_NODE;
}

void GreedyFragility::search_subtree(uint32_t root, std::size_t samples_wanted, std::vector<uint32_t>* parents,
                                     Workspace& ws) const {
    const ArrayGraph& g = *index_.graph;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    const std::vector<double>& weights = g.weights();
    const uint32_t lo = entry_[root], hi = exit_[root];
    const uint32_t above = parent_[root];
    auto inside = [&](uint32_t x) {
        const uint32_t e = entry_[x];
        return e >= lo && e < hi;  // INVALID_NODE (unreached) is never inside
    };

    // Each subtree node starts from its best open edge from outside the subtree,
    // where distances stand; the edges from `above` into `root` are the ones being
    // closed. Parents follow the searches' rule (the last strict improvement).
    ws.heap.clear();
    for (uint32_t p = lo; p < hi; ++p) {
        const uint32_t y = preorder_[p];
        double best = NOT_REACHED;
        uint32_t from = INVALID_NODE;
        for (uint32_t i = index_.in_offsets[y]; i < index_.in_offsets[y + 1]; ++i) {
            const uint32_t e = index_.in_edges[i];
            if (closed_.closed(e)) continue;
            const uint32_t x = index_.edge_tails[e];
            if ((y == root && x == above) || inside(x) || !(dist_[x] < NOT_REACHED)) continue;
            const double c = dist_[x] + weights[e];
            if (c < best) {
                best = c;
                from = x;
            }
        }
        ws.dist[y] = best;
        if (parents != nullptr) (*parents)[y] = from;
        if (best < NOT_REACHED) ws.heap.push(y, best);
    }

    std::size_t settled = 0;
    while (!ws.heap.empty() && settled < samples_wanted) {
        const QuadHeap::Entry top = ws.heap.pop();
        const uint32_t x = top.node;
        if (top.key > ws.dist[x]) continue;
        if (sample_of_[x] != INVALID_NODE) ++settled;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (closed_.closed(e)) continue;
            const uint32_t z = targets[e];
            if (!inside(z)) continue;
            const double c = ws.dist[x] + weights[e];
            if (c < ws.dist[z]) {
                ws.dist[z] = c;
                if (parents != nullptr) (*parents)[z] = x;
                ws.heap.push(z, c);
            }
        }
    }
}

double GreedyFragility::evaluate(uint32_t root, Workspace& ws) const {
    const auto first =
        std::lower_bound(reached_.begin(), reached_.end(), std::make_pair(entry_[root], uint32_t{0}));
    const auto last = std::lower_bound(reached_.begin(), reached_.end(), std::make_pair(exit_[root], uint32_t{0}));
    search_subtree(root, static_cast<std::size_t>(last - first), nullptr, ws);
    // Every sample below root is settled now (or unreachable, NOT_REACHED).
    ws.at_samples = current_at_samples_;
    for (auto it = first; it != last; ++it) ws.at_samples[it->second] = ws.dist[scorer_.nodes()[it->second]];
    return scorer_.risk_at_samples(ws.at_samples.data(), ws.scratch);
}

void GreedyFragility::research_subtree(uint32_t root, Workspace& ws) {
    search_subtree(root, SIZE_MAX, &parent_, ws);
    for (uint32_t p = entry_[root]; p < exit_[root]; ++p) dist_[preorder_[p]] = ws.dist[preorder_[p]];
}

double GreedyFragility::risk_bound(uint32_t root, Workspace& ws) const {
    const ArrayGraph& g = *index_.graph;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    const std::vector<double>& weights = g.weights();
    const uint32_t above = parent_[root];
    const uint32_t gen = advance_generation(ws.generation, [&] { std::fill(ws.mark.begin(), ws.mark.end(), 0); });

    // The shortest way from `above` to `root` without the edges between them.
    ws.heap.clear();
    ws.mark[above] = gen;
    ws.detour[above] = 0.0;
    ws.heap.push(above, 0.0);
    double detour = INF;
    uint32_t settled = 0;
    while (!ws.heap.empty()) {
        const QuadHeap::Entry top = ws.heap.pop();
        const uint32_t x = top.node;
        if (top.key > ws.detour[x]) continue;
        if (x == root) {
            detour = top.key;
            break;
        }
        if (++settled > limits_.detour_budget) break;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (closed_.closed(e)) continue;
            const uint32_t z = targets[e];
            if (x == above && z == root) continue;
            const double c = top.key + weights[e];
            if (ws.mark[z] != gen || c < ws.detour[z]) {
                ws.mark[z] = gen;
                ws.detour[z] = c;
                ws.heap.push(z, c);
            }
        }
    }
    if (!(detour < NOT_REACHED)) return INF;

    // Every sample below root is still reached by the walk along the tree to
    // `above`, the detour, and the tree from root down to it; the risk only grows
    // with the distances of reached samples, so the walk's lengths (with slack for
    // rounding) bound the risk from above.
    const uint32_t lo = entry_[root], hi = exit_[root];
    const auto first = std::lower_bound(reached_.begin(), reached_.end(), std::make_pair(lo, uint32_t{0}));
    const auto last = std::lower_bound(reached_.begin(), reached_.end(), std::make_pair(hi, uint32_t{0}));
    ws.at_samples = current_at_samples_;
    for (auto it = first; it != last; ++it) {
        const uint32_t s = scorer_.nodes()[it->second];
        const double walk = (dist_[above] + detour + (dist_[s] - dist_[root])) * (1.0 + kBoundSlack);
        if (!(walk < NOT_REACHED)) return INF;
        ws.at_samples[it->second] = walk;
    }
    return scorer_.risk_at_samples(ws.at_samples.data(), ws.scratch);
}

void GreedyFragility::remove_candidate(uint32_t i) {
    removed_[i] = 1;
    if (prev_[i] == kEnd) {
        head_ = next_[i];
    } else {
        next_[prev_[i]] = next_[i];
    }
    if (next_[i] != kEnd) prev_[next_[i]] = prev_[i];
}

std::unique_ptr<GreedyFragility::Workspace> GreedyFragility::acquire_workspace() {
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (!pool_.empty()) {
            std::unique_ptr<Workspace> ws = std::move(pool_.back());
            pool_.pop_back();
            return ws;
        }
    }
    auto ws = std::make_unique<Workspace>();
    ws->dist.resize(index_.node_count());
    ws->detour.resize(index_.node_count());
    ws->mark.assign(index_.node_count(), 0);
    return ws;
}

void GreedyFragility::release_workspace(std::unique_ptr<Workspace> ws) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.push_back(std::move(ws));
}

template <typename Body>
void GreedyFragility::for_each_in_parallel(std::size_t count, uint64_t work, Body&& body) {
    // The measured rule of the searches (core/parallel.h): a subtree node costs
    // about a settled node and its arcs. A step of a 5 km place took 1.46 times
    // as long on 4 threads as on 1 with a team from 2^15 nodes on a loaded machine.
    const int threads = count > 8 ? threads_for_work(count, static_cast<double>(work), kSearchWorkFork) : 1;
    const bool parallel = threads > 1;
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (parallel)
    {
        std::unique_ptr<Workspace> ws;
        errors.run([&] { ws = acquire_workspace(); });
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = 0; j < static_cast<int64_t>(count); ++j)
            errors.run([&] { body(static_cast<std::size_t>(j), *ws); });
        if (ws) errors.run([&] { release_workspace(std::move(ws)); });
    }
    errors.rethrow();
}

GreedyFragility::Choice GreedyFragility::step() {
    ++step_;
    // The winner so far: highest risk, then lowest candidate index.
    uint32_t best = kEnd;
    double best_risk = -INF;
    auto offer = [&](uint32_t candidate, double risk) {
        if (risk > best_risk || (risk == best_risk && candidate < best)) {
            best = candidate;
            best_risk = risk;
        }
    };

    std::vector<Contender> contenders;
    if (!frozen_) {
        // The tree edges above reached samples, each once.
        std::vector<uint32_t> roots;
        const std::vector<uint32_t>& nodes = scorer_.nodes();
        for (const auto& entry : reached_) {
            uint32_t x = nodes[entry.second];
            while (x != center_ && stamp_[x] != step_) {
                stamp_[x] = step_;
                roots.push_back(x);
                x = parent_[x];
            }
        }
        for (const uint32_t r : roots) {
            const auto it = by_pair_.find(undirected_pair_key(parent_[r], r));
            if (it == by_pair_.end()) continue;
            uint32_t earliest = kEnd;
            for (const uint32_t c : it->second) {
                candidate_stamp_[c] = step_;
                if (earliest == kEnd && !removed_[c]) earliest = c;
            }
            if (earliest != kEnd) contenders.push_back(Contender{r, earliest, 0.0, false});
        }
    }
    // Every other candidate leaves the risk as it is; the earliest of them stands
    // for them all.
    uint32_t unchanged = head_;
    while (unchanged != kEnd && candidate_stamp_[unchanged] == step_) unchanged = next_[unchanged];
    if (unchanged != kEnd) offer(unchanged, current_risk_);

    // Small subtrees are evaluated exactly, large ones bounded.
    uint64_t work = 0;
    for (const Contender& c : contenders)
        work += std::min<uint64_t>(exit_[c.root] - entry_[c.root], limits_.small_subtree + limits_.detour_budget);
    for_each_in_parallel(contenders.size(), work, [&](std::size_t j, Workspace& ws) {
        Contender& c = contenders[j];
        if (exit_[c.root] - entry_[c.root] <= limits_.small_subtree) {
            c.value = evaluate(c.root, ws);
            c.exact = true;
        } else {
            c.value = risk_bound(c.root, ws);
        }
    });
    std::vector<std::size_t> bounded;
    for (std::size_t j = 0; j < contenders.size(); ++j) {
        if (contenders[j].exact)
            offer(contenders[j].candidate, contenders[j].value);
        else
            bounded.push_back(j);
    }
    // The bounded ones by falling bound: evaluated in rounds until no bound can
    // beat the winner any more. A contender whose bound is below the winner's risk,
    // or equal to it with a later index, cannot win, so the outcome is the one of
    // evaluating every candidate, whatever the rounds and the thread count.
    std::sort(bounded.begin(), bounded.end(), [&](std::size_t x, std::size_t y) {
        if (contenders[x].value != contenders[y].value) return contenders[x].value > contenders[y].value;
        return contenders[x].candidate < contenders[y].candidate;
    });
    const std::size_t round = std::max<std::size_t>(16, 2 * static_cast<std::size_t>(max_threads()));
    std::vector<std::size_t> batch;
    for (std::size_t next = 0; next < bounded.size();) {
        batch.clear();
        for (; next < bounded.size() && batch.size() < round; ++next) {
            const Contender& c = contenders[bounded[next]];
            if (c.value < best_risk) {
                next = bounded.size();  // the rest is bounded lower still
                break;
            }
            if (c.value == best_risk && c.candidate > best) continue;
            batch.push_back(bounded[next]);
        }
        uint64_t batch_work = 0;
        for (const std::size_t j : batch) batch_work += exit_[contenders[j].root] - entry_[contenders[j].root];
        for_each_in_parallel(batch.size(), batch_work, [&](std::size_t j, Workspace& ws) {
            Contender& c = contenders[batch[j]];
            c.value = evaluate(c.root, ws);
        });
        for (const std::size_t j : batch) offer(contenders[j].candidate, contenders[j].value);
    }

    const ShortestPathEdge& e = candidates_[best];
    const uint32_t root = frozen_ ? INVALID_NODE : subtree_root(e.tail, e.head);
    remove_candidate(best);
    closed_.close_pair(e.tail, e.head);
    if (root != INVALID_NODE) {
        std::unique_ptr<Workspace> ws = acquire_workspace();
        research_subtree(root, *ws);
        release_workspace(std::move(ws));
        rebuild_tree();
    }
    current_risk_ = best_risk;
    return Choice{best, best_risk};
}

}  // namespace nubrix
