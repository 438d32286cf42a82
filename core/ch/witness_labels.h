// The per-node labels of one thread's witness searches: a distance and a tag for
// every node a search has reached.
//
// A witness search settles at most a few hundred nodes (its settle limit) and
// reaches a few thousand, while every thread of the parallel build needs its own
// labels. Full arrays of a distance and two marks per node (16 bytes) cost eight
// threads 128 bytes per node of the graph, half a gigabyte on a 4-million-node
// graph, almost all of it never read. Here each node has only the 4-byte
// position of its label in a short list of the labels of the current search, so
// a lookup is still one read of a per-node array (now half as wide, which also
// keeps more of it in cache) and one read of a list that stays in cache. A table
// hashed by node would need no per-node array at all, but its probes made the
// whole build about 12% slower on New York.
//
// Not thread-safe; one per search thread. Clearing costs the labels made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

class WitnessLabels {
public:
    struct Label {
        double dist;    // INF when made
        uint32_t node;
        uint32_t tag;   // the search's own mark, 0 when made
    };

    // Position 0 of the list holds a label of no node (distance INF, tag 0),
    // and a node without a label points there: reading a distance needs no
    // test, so the relaxation loop compares without branching.
    explicit WitnessLabels(uint32_t n = 0) : index_(n, 0), labels_(1, Label{INF, INVALID_NODE, 0}) {}

    // Distance of v, INF when v has no label.
    double dist(uint32_t v) const { return labels_[index_[v]].dist; }
    // Tag of v, 0 when v has no label.
    uint32_t tag(uint32_t v) const { return labels_[index_[v]].tag; }
    bool has_label(uint32_t v) const { return index_[v] != 0; }
    // The label of v, which must have one.
    Label& of(uint32_t v) { return labels_[index_[v]]; }
    const Label& of(uint32_t v) const { return labels_[index_[v]]; }
    // The label of v, or nullptr. Valid until the next label is made.
    Label* find(uint32_t v) {
        const uint32_t i = index_[v];
        return i == 0 ? nullptr : &labels_[i];
    }
    const Label* find(uint32_t v) const {
        const uint32_t i = index_[v];
        return i == 0 ? nullptr : &labels_[i];
    }
    // The label of v, made (INF, tag 0) when absent. Valid until the next label
    // is made.
    Label& label(uint32_t v) {
        const uint32_t i = index_[v];
        return i == 0 ? make(v) : labels_[i];
    }
    // Makes the label of v, which has none.
    Label& make(uint32_t v) {
        index_[v] = static_cast<uint32_t>(labels_.size());
        // Field by field into its place: a Label built aside and copied in was
        // read back whole from three narrower stores just made, which the
        // processor cannot forward (some 6% of the witness searches' time).
        Label& made = labels_.emplace_back();
        made.dist = INF;
        made.node = v;
        made.tag = 0;
        return made;
    }
    // Number of labelled nodes.
    std::size_t size() const { return labels_.size() - 1; }
    // Drops every label.
    void clear() {
        for (std::size_t i = 1; i < labels_.size(); ++i) index_[labels_[i].node] = 0;
        labels_.resize(1);
    }

private:
    std::vector<uint32_t> index_;  // per node: its label's position, 0 for none
    std::vector<Label> labels_;
};

// A tag per node for the few nodes a search files something at (the out-arcs of
// a dense node while its priority is counted), in an open-addressing table sized
// to them: such tags outlive the labels of one search, and a second per-node
// array per thread would cost more than they are worth. Node ids come from
// outside, so the hash is multiply-shift with a secret odd multiplier per table
// (a universal family): no choice of ids makes the probes degrade.
//
// Not thread-safe. O(1) expected per lookup; the table doubles when a quarter
// full.
class NodeTags {
public:
    NodeTags();

    // Tag of v, 0 when none was set.
    uint32_t get(uint32_t v) const {
        for (std::size_t i = slot(v);; i = (i + 1) & mask_) {
            if (slots_[i].node == v) return slots_[i].tag;
            if (slots_[i].node == INVALID_NODE) return 0;
        }
    }
    // The tag of v, made 0 when absent.
    uint32_t& at(uint32_t v);
    std::size_t size() const { return used_.size(); }
    // Drops every tag, and gives back the room of very many.
    void clear();

private:
    struct Slot {
        uint32_t node;  // INVALID_NODE in an empty slot
        uint32_t tag;
    };
    std::size_t slot(uint32_t v) const { return static_cast<std::size_t>((multiplier_ * v) >> shift_); }
    void grow();

    std::vector<Slot> slots_;
    std::vector<uint32_t> used_;  // filled slots
    uint64_t multiplier_;
    std::size_t mask_;
    unsigned shift_;
};

}  // namespace nubrix
