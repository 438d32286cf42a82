/*
 * Copies a contracted node's arcs to live nodes from its working lists into the final-edge
 * columns. One pass counts and the next writes, so the columns can be grown in between.
 */
#include "core/ch/final_edges.h"

namespace nubrix {

bool count_final_edges(const ContractionState& state, uint32_t v, FinalEdges& edges) {
    const uint8_t* contracted = state.contracted.data();
    bool loop = false;
    uint32_t up = 0;
    for (const WorkingArc& a : state.out_arcs[v]) {
        if (a.neighbor == v) loop = true;
        else up += contracted[a.neighbor] == 0;
    }
    uint32_t down = 0;
    for (const WorkingArc& a : state.in_arcs[v]) down += a.neighbor != v && contracted[a.neighbor] == 0;
    edges.up_count[v] = up;
    edges.down_count[v] = down;
    return loop;
}

void write_final_edges(const ContractionState& state, uint32_t v, uint64_t up_at, uint64_t down_at,
                       FinalEdges& edges) {
    const uint8_t* contracted = state.contracted.data();
    // The filter must match the one that counted: an extra arc would spill into the next node's
    // positions, a missing one would leave an entry unwritten.
    for (const WorkingArc& a : state.out_arcs[v])
        if (a.neighbor != v && contracted[a.neighbor] == 0) edges.up.put(up_at++, a);
    for (const WorkingArc& a : state.in_arcs[v])
        if (a.neighbor != v && contracted[a.neighbor] == 0) edges.down.put(down_at++, a);
}

void take_final_edges(const ContractionState& state, uint32_t v, FinalEdges& edges) {
    if (count_final_edges(state, v, edges)) edges.loops.push_back(v);
    // Read before grow_to, which moves size to the new end: with size 10 and up_count 3 the edges
    // go to 10, 11 and 12.
    const uint64_t up_at = edges.up.size;
    const uint64_t down_at = edges.down.size;
    edges.up.grow_to(up_at + edges.up_count[v]);
    edges.down.grow_to(down_at + edges.down_count[v]);
    write_final_edges(state, v, up_at, down_at, edges);
}

}  // namespace nubrix
