// The distance measures of the networkx backend (nubrix.nx_backend): per-source
// sums over networkx's own searches, returned as arrays that the Python side
// turns into networkx's numbers and dicts.
#include "python/binding.h"

#include <cstdint>
#include <vector>

#include "analysis/network_measures/nx_biconnected_dfs.h"
#include "analysis/network_measures/nx_distance_sweep.h"
#include "analysis/network_measures/nx_spanning_edges.h"
#include "python/checked_input.h"
#include "python/registration.h"

namespace nubrix::python {

// Registers four Python-callable functions on the module: distance sums per source, local
// efficiency terms per node, a biconnected depth-first search and a spanning forest. Each binding
// follows the same path: Python arguments are turned into C++ vectors while the interpreter lock
// is held, the kernel runs with the lock released, and its result becomes NumPy arrays once the
// lock is back. That order matters, since Python objects may be touched only with the lock held.
// The bindings share no state with one another; everything a call needs lives in its own locals or
// arguments.
void register_networkx_measures_api(py::module_& m) {
    m.def(
        "_nx_distance_sweep",
        [](const ArrayGraph& graph, const py::object& sources, bool weighted, const py::object& float_edges,
           bool harmonic, bool chained, bool compensated) {
            const char* op = "_nx_distance_sweep";
            // Conversion has to come before the lock is released, because it reads a Python
            // object. The resulting vector keeps the order of the sources, on which the chained
            // sum depends.
            const std::vector<uint32_t> ids = checked_ids(sources, ArgName{op, "sources"});
            // Stays empty when float_edges is None, so the kernel sees a span of size zero instead
            // of one mark per CSR edge.
            std::vector<uint8_t> marks;
            if (!float_edges.is_none())
                marks = array_to_vector(NumpyIn<uint8_t>(py::reinterpret_borrow<py::object>(float_edges)));
            DistanceSweepConfig config;
            config.weighted = weighted;
            // The span is built from a pointer and a size into marks, so marks must outlive the
            // sweep and must not be resized after this point.
            config.float_edges = Span<uint8_t>{marks.data(), marks.size()};
            config.harmonic = harmonic;
            config.chained = chained;
            config.compensated = compensated;
            // Declared outside the inner block so that the result outlives the scope that releases
            // the lock.
            DistanceSweep r;
            {
                // Lets other Python threads run during the sweep. The destructor takes the lock
                // back at the closing brace, and also when the kernel throws, so pybind11 can turn
                // the exception into a Python one.
                py::gil_scoped_release release;
                r = nx_distance_sweep(graph, ids, config, op);
            }
            // Building the dict creates Python objects, so it must stay below the block above. The
            // keys are what the Python caller looks up; renaming one here means changing it there
            // too.
            py::dict out;
            out["reached"] = vector_to_array(r.reached);
            out["total"] = vector_to_array(r.total);
            out["total_mark"] = vector_to_array(r.total_mark);
            out["farthest"] = vector_to_array(r.farthest);
            out["farthest_mark"] = vector_to_array(r.farthest_mark);
            out["harmonic"] = vector_to_array(r.harmonic);
            out["harmonic_mark"] = vector_to_array(r.harmonic_mark);
            // The chained results are single values for the whole call, not one per source or
            // node, so they go in without an array conversion.
            out["chained_total"] = r.chained_total;
            out["chained_mark"] = r.chained_mark;
            out["chained_inverse"] = r.chained_inverse;
            return out;
        },
        py::arg("graph"), py::arg("sources"), py::arg("weighted"), py::arg("float_edges") = py::none(),
        py::arg("harmonic") = false, py::arg("chained") = false, py::arg("compensated") = false,
        "Sums over networkx's searches from each source, added in networkx's order.\n\nParameters\n----------\n"
        "graph : Graph\n    The adjacency in networkx's order.\nsources : array of int\n    The sources, in the "
        "order networkx takes them.\nweighted : bool\n    Dijkstra by the graph's weights, or hops.\nfloat_edges : "
        "array of uint8, optional\n    Per CSR edge, its weight's mark: bit 0 a float, bit 1 a NumPy scalar.\nharmonic : bool\n    Also per "
        "node the sum of 1/d over the sources, in source order.\nchained : bool\n    Also every distance (and 1/d "
        "for d > 0) added in one sum over the sources in order.\ncompensated : bool\n    Sums as Python 3.12's "
        "sum() adds: float terms with Neumaier's compensation.\n\nReturns\n-------\ndict\n    reached, total, "
        "total_mark, farthest, farthest_mark (per source), harmonic, harmonic_mark (per node), chained_total, "
        "chained_mark, chained_inverse.");

    m.def(
        "_nx_local_efficiency_terms",
        [](const ArrayGraph& graph, const py::object& offsets, const py::object& neighbours) {
            const char* op = "_nx_local_efficiency_terms";
            // Row bounds into members, one more than there are nodes. With offsets [0, 2, 3] and
            // neighbours [1, 2, 0], node 0's subgraph is nodes 1 and 2, and node 1's is node 0
            // alone.
            const std::vector<uint64_t> starts =
                array_to_vector(NumpyIn<uint64_t>(py::reinterpret_borrow<py::object>(offsets)));
            const std::vector<uint32_t> members = checked_ids(neighbours, ArgName{op, "neighbours"});
            std::vector<double> terms;
            {
                // The kernel gets the two vectors and the graph reference, no py::object, which is
                // what allows it to run without the lock.
                py::gil_scoped_release release;
                terms = nx_local_efficiency_terms(graph, starts, members, op);
            }
            return vector_to_array(terms);
        },
        py::arg("graph"), py::arg("offsets"), py::arg("neighbours"),
        "networkx's local_efficiency terms: per node, the global efficiency of its neighbours' subgraph.\n\n"
        "Parameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\noffsets : array of uint64\n"
        "    Node v's subgraph is neighbours[offsets[v]:offsets[v + 1]].\nneighbours : array of int\n    Each "
        "subgraph's nodes in its own node order.\n\nReturns\n-------\nnumpy.ndarray\n    float64 per node.");

    // One search serves two questions, chosen by the components flag. The tuple has the same three
    // slots in the same order either way, so the caller unpacks it alike and reads the slots that
    // fit the flag.
    m.def(
        "_nx_biconnected_dfs",
        [](const ArrayGraph& graph, bool components) {
            BiconnectedDfs r;
            {
                py::gil_scoped_release release;
                r = nx_biconnected_dfs(graph, components);
            }
            // Edge ends are flat pairs: edge k has its nodes at positions 2k and 2k + 1.
            return py::make_tuple(vector_to_array(r.cut_nodes), vector_to_array(r.component_offsets),
                                  vector_to_array(r.edge_ends));
        },
        py::arg("graph"), py::arg("components"),
        "networkx's depth-first search for biconnected components and cut nodes, in its order.\n\nParameters\n"
        "----------\ngraph : Graph\n    The adjacency in networkx's order.\ncomponents : bool\n    The components' "
        "edges, else the cut nodes.\n\nReturns\n-------\ntuple\n    (cut nodes with repeats, component offsets, "
        "edge ends: two node ids per edge).");

    m.def(
        "_nx_spanning_edges",
        [](const py::object& offsets, const py::object& targets, const py::object& key_offsets,
           const py::object& weights, const py::object& roots, bool maximum) {
            const char* op = "_nx_spanning_edges";
            const std::vector<int64_t> starts =
                array_to_vector(NumpyIn<int64_t>(py::reinterpret_borrow<py::object>(offsets)));
            const std::vector<uint32_t> ends = checked_ids(targets, ArgName{op, "targets"});
            // Empty means one weight per entry. An empty key_offsets array therefore reaches the
            // kernel looking the same as None.
            std::vector<int64_t> key_starts;
            if (!key_offsets.is_none())
                key_starts = array_to_vector(NumpyIn<int64_t>(py::reinterpret_borrow<py::object>(key_offsets)));
            const std::vector<double> w = checked_reals(weights, ArgName{op, "weights"});
            // Tests for None, not for emptiness: an empty roots array still selects Prim's
            // algorithm, with no node to start a tree from. The flag is taken here because the
            // later choice is made without the lock.
            const bool prim = !roots.is_none();
            std::vector<uint32_t> root_ids;
            if (prim) root_ids = checked_ids(roots, ArgName{op, "roots"});
            std::vector<uint64_t> picked;
            {
                py::gil_scoped_release release;
                // Groups the four vectors declared above, which stay alive until the lambda
                // returns. For a multigraph with key_offsets [0, 2, 3], weights 0 and 1 belong to
                // entry 0 and weight 2 to entry 1.
                const SpanningGraph graph{starts, ends, key_starts, w};
                // Both algorithms return the same kind of positions, so the conversion below
                // serves either. Kruskal's takes no roots.
                picked = prim ? nx_prim_edges(graph, root_ids, maximum) : nx_kruskal_edges(graph, maximum);
            }
            return vector_to_array(picked);
        },
        py::arg("offsets"), py::arg("targets"), py::arg("key_offsets"), py::arg("weights"),
        py::arg("roots") = py::none(), py::arg("maximum") = false,
        "networkx's spanning forest of an undirected graph, by Kruskal's algorithm or (given roots) Prim's, its "
        "edges in networkx's order.\n\nParameters\n----------\noffsets : array of int64\n    CSR row offsets, "
        "rows in networkx's node order.\ntargets : array of int\n    Each entry's neighbour, in adjacency "
        "order.\nkey_offsets : array of int64, optional\n    A multigraph: entry e's keys are the weights "
        "key_offsets[e] .. key_offsets[e + 1]; None: one weight per entry.\nweights : array of float\n    One per "
        "entry or key; NaN leaves it out.\nroots : array of int, optional\n    Prim's algorithm, trees started from "
        "these nodes in order (each not reached yet); None: Kruskal's.\nmaximum : bool\n    A maximum spanning "
        "forest.\n\nReturns\n-------\nnumpy.ndarray\n    uint64 per forest edge: its entry (its key's place in a "
        "multigraph), in networkx's order.");
}

}  // namespace nubrix::python
