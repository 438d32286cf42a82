// The kernels of the networkx backend (nubrix.nx_backend): searches, components
// and betweenness in networkx's order, their results built here as the dicts,
// lists and sets networkx returns, keyed by the caller's node objects.
//
// Every function takes the graph's node objects as a list, node i of the graph
// being nodes[i], and numbers as Python numbers: an int where the path's edges
// are all ints (no float mark), a float otherwise, as Python's own sums give.
// The searches run with the interpreter lock released; the results are built
// with it held.
#include "python/binding.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/network_measures/dense_fiedler_value.h"
#include "analysis/network_measures/source_list_betweenness.h"
#include "core/bfs_components.h"
#include "core/bidirectional_search.h"
#include "core/graph.h"
#include "core/level_bfs.h"
#include "core/push_order_dijkstra.h"
#include "core/simple_paths.h"
#include "core/strongly_connected_components.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// The node objects, checked against the graph they name.
class NodeObjects {
public:
    // The length is checked once, here, because operator[] reads list slots without a bounds
    // check. After it, an id below node_count() names a real slot as long as the list keeps its
    // length. The operation name goes into the message so that the Python caller sees which
    // function refused the list.
    NodeObjects(const py::list& nodes, const ArrayGraph& graph, const char* operation) : nodes_(nodes) {
        if (static_cast<std::size_t>(py::len(nodes)) != graph.node_count())
            throw py::value_error(std::string(operation) + ": nodes must have one entry per node of the graph (" +
                                  std::to_string(graph.node_count()) + "), got " + std::to_string(py::len(nodes)));
    }
    // A borrowed reference, alive as long as the list.
    PyObject* operator[](uint32_t i) const { return PyList_GET_ITEM(nodes_.ptr(), static_cast<Py_ssize_t>(i)); }

private:
    // A reference to the caller's list, not a new handle to it, so a NodeObjects must not outlive
    // that list. In this code each one is a local of a binding whose list argument, or whose
    // enumeration object, stays alive for the whole call.
    const py::list& nodes_;
};

// NumPy's scalar types that weights may hold: a sum with one of them is one of them.
const py::object& numpy_type(const char* name) {
    // Leaked on purpose: the interpreter may be finalised before static destructors run.
    static const py::object* const int64 = new py::object(py::module_::import("numpy").attr("int64"));
    // Both types are looked up on the first call, whichever name is asked for, and the same two
    // objects are returned from then on. That lets edge_values compare type pointers instead of
    // names.
    static const py::object* const float64 = new py::object(py::module_::import("numpy").attr("float64"));
    // A name other than "int64" gives float64, so callers must spell the integer type exactly.
    return std::string(name) == "int64" ? *int64 : *float64;
}

// A distance as the Python number networkx's sums give, by the bitwise or of its
// edges' marks: 0 int, 1 float, 2 NumPy's int64, 3 NumPy's float64.
py::object number(double value, uint8_t mark) {
    // An int distance is a sum of ints below 2**53 (the caller refuses larger sums), so
    // the cast is exact and cheaper than PyLong_FromDouble's general conversion.
    if (mark == 2) return numpy_type("int64")(static_cast<long long>(value));
    // Mark 3 also arises from mixing: a path with a Python float edge (1) and a NumPy int64 edge
    // (2) has 1 | 2 = 3, and Python's sum of those two types is a NumPy float64 as well. An int
    // edge adds no bits, so 0 | 2 stays int64.
    if (mark == 3) return numpy_type("float64")(value);
    // Marks 0 and 1 remain here. A value of 5.0 becomes the int 5 under mark 0 and the float 5.0
    // under mark 1: the two compare equal in Python but print and divide differently, so the mark
    // must travel with the distance.
    PyObject* o = mark != 0 ? PyFloat_FromDouble(value) : PyLong_FromLongLong(static_cast<long long>(value));
    if (o == nullptr) throw py::error_already_set();
    // Both constructors return a new reference, so it is stolen; borrowing it would leak one
    // object per distance.
    return py::reinterpret_steal<py::object>(o);
}

// An empty dict with room for `expected` items. The result dicts are built in one go
// and their size is known, so presizing spares the table's regrowths (about a third
// of the time of a dict of a large city's nodes); _PyDict_NewPresized is CPython's,
// exported from 3.10 to 3.13, and later versions get a plain dict.
py::dict new_dict(std::size_t expected) {
#if PY_VERSION_HEX < 0x030E0000
    // The size is a hint, not a limit: a dict that receives more items than expected still grows
    // as usual.
    PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(expected));
#else
    (void)expected;
    PyObject* d = PyDict_New();
#endif
    // On failure either constructor returns null with a Python exception set, which
    // error_already_set picks up and carries through the C++ frames.
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// The dict takes its own references to key and value, so a caller may drop its temporaries as soon
// as this returns. Setting a key that is already present replaces the value but keeps the key's
// place in the order, which predecessors_dict relies on. Hashing or comparing a key can run Python
// code and raise, hence the check.
void set_item(const py::dict& d, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(d.ptr(), key, value) != 0) throw py::error_already_set();
}

// The node objects of a result come in search order, scattered over memory; hashing
// each as a key reads it, so the object a few keys ahead is fetched meanwhile.
constexpr std::size_t kPrefetchAhead = 8;

// Builds the node to distance dict in settle order, since a Python dict keeps insertion order. The
// arrays of the search run in parallel by settle position, not by node id: with settled = {4, 7}
// and distance = {0, 2.5}, node 7's distance is distance[1].
py::dict lengths_dict(const NodeObjects& nodes, const PushOrderSearch& s) {
    const std::size_t count = s.settled.size();
    py::dict out = new_dict(count);
    for (std::size_t p = 0; p < count; ++p) {
        // The bound keeps the look-ahead inside settled: with 10 nodes, p = 0 and 1 fetch
        // positions 8 and 9, and later steps fetch nothing. Only the list slot is read here to get
        // the address; the object itself is merely hinted to the processor.
        if (p + kPrefetchAhead < count) __builtin_prefetch(nodes[s.settled[p + kPrefetchAhead]]);
        // The temporary number lives until the end of this statement, by which time the dict holds
        // its own reference to it.
        set_item(out, nodes[s.settled[p]], number(s.distance[p], s.float_distance[p]).ptr());
    }
    return out;
}

// The breadth-first counterpart of lengths_dict. Levels are hop counts and thus ints whatever the
// edges hold, so no mark is needed, and level is indexed by visit position just as distance is by
// settle position.
py::dict levels_dict(const NodeObjects& nodes, const LevelSearch& s) {
    py::dict out = new_dict(s.visited.size());
    for (std::size_t p = 0; p < s.visited.size(); ++p) {
        py::object level = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(s.level[p]));
        set_item(out, nodes[s.visited[p]], level.ptr());
    }
    return out;
}

// A list of the given node objects.
py::list node_list(const NodeObjects& nodes, const std::vector<uint32_t>& ids) {
    // The new list starts with empty slots, which must be filled before Python code sees the list.
    // PyList_SET_ITEM fills them without a check and takes over a reference, so the borrowed node
    // object gets an extra one first; without it the caller's nodes would be freed too early.
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* item = nodes[ids[i]];
        Py_INCREF(item);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// Pauses the cyclic garbage collector while a result of many containers is built:
// each new list would count toward a collection, and the collections, which walk
// every tracked object (the caller's whole networkx graph among them), took most of
// the time of a large city's paths and predecessor lists. The lists hold node
// objects only, so they form no cycles to collect.
class CollectorPause {
public:
    // PyGC_Disable returns the collector's former state, 1 if it was running, so one call both
    // stops it and records what to restore.
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    // The destructor also runs when an exception leaves the building function, so the collector
    // does not stay off after an error. It is switched on again only if it was on before: a caller
    // who had disabled it keeps it disabled, and an inner pause does not end an outer one.
    ~CollectorPause() {
        if (was_enabled_ == 1) PyGC_Enable();
    }
    // A copy would switch the collector back on when the first of the two is destroyed, while the
    // other still counts on the pause.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

// One shortest_simple_paths enumeration and the node list it reads (the graphs are
// kept alive by the binding).
struct NxSimplePaths {
    // A counted reference to the caller's own list, so it stays alive between calls to next() even
    // if the caller drops it.
    py::list nodes;
    // The search state that next() advances. It points to the graphs rather than owning them,
    // which is why the binding ties their lifetimes to this object.
    SimplePaths state;
    py::object source_object, target_object;  // as the caller passed them; None: the graph's
};

// A path's ends as networkx holds them: the objects the caller passed (None: keep the
// graph's own), except where `ends` says the graph's object stands there.
void put_ends(py::list& path, const py::object& source_object, const py::object& target_object, bool front,
              bool end) {
    // An empty path has no ends, and n - 1 would wrap around to a huge index.
    const std::size_t n = path.size();
    if (n == 0) return;
    // The end is written before the front on purpose or not, the order decides one case: in a
    // one-node path both writes go to slot 0, so the source object is the one that stays.
    // Assigning through pybind11's accessor also drops the reference to the node object that stood
    // there.
    if (end && !target_object.is_none()) path[n - 1] = target_object;
    if (front && !source_object.is_none()) path[0] = source_object;
}

// Every reached node's path, as networkx builds them: the parent's path plus the
// node (or, `reverse`, the node plus the parent's path: paths toward the root).
py::dict paths_dict(const NodeObjects& nodes, const std::vector<uint32_t>& order, const std::vector<uint32_t>& parent,
                    bool reverse) {
    // Declared first, so it is destroyed last among the locals: the collector stays off until the
    // helper vector of lists has been released too.
    const CollectorPause pause;
    py::dict out = new_dict(order.size());
    // Indexed by position in `order`, as `parent` is. The build is a single pass, so a parent's
    // position must be smaller than its child's; otherwise the child would inherit a list that has
    // not been filled yet. Search order guarantees this, because a node is reached from one
    // already in the order.
    std::vector<py::list> paths(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) {
        PyObject* node = nodes[order[p]];
        // INVALID_NODE marks a source, whose path inherits nothing and consists of the source
        // alone.
        const py::list* before = parent[p] == INVALID_NODE ? nullptr : &paths[parent[p]];
        const Py_ssize_t inherited = before == nullptr ? 0 : PyList_GET_SIZE(before->ptr());
        // The final length is known, so the list is allocated at its exact size. Take A, B, C
        // where B's parent is at position 0 and C's at position 1: the paths are [A], [A, B], [A,
        // B, C], or with `reverse` [A], [B, A], [C, B, A].
        py::list path(static_cast<std::size_t>(inherited + 1));
        // In reverse the inherited nodes move up by one, leaving slot 0 for the node itself;
        // otherwise they keep their places and the node goes in the last slot.
        const Py_ssize_t shift = reverse ? 1 : 0;
        for (Py_ssize_t i = 0; i < inherited; ++i) {
            PyObject* item = PyList_GET_ITEM(before->ptr(), i);
            // Each path is its own list that shares node objects with its parent's. Changing one
            // returned path thus leaves the others as they were, at the price of copying pointers
            // in proportion to the paths' total length.
            Py_INCREF(item);
            PyList_SET_ITEM(path.ptr(), i + shift, item);
        }
        Py_INCREF(node);
        PyList_SET_ITEM(path.ptr(), reverse ? 0 : inherited, node);
        set_item(out, node, path.ptr());
        // The vector and the dict now hold the same list. Children found later copy from the
        // vector by position, which avoids hashing the parent node to look its path up in the
        // dict.
        paths[p] = std::move(path);
    }
    return out;
}

// The path from a source to the settled node at `position`.
py::list path_to(const NodeObjects& nodes, const PushOrderSearch& s, uint32_t position) {
    // Parents lead from the target back to its source, so the ids are collected backwards and then
    // reversed. With settled = {4, 7, 2}, parent = {INVALID_NODE, 0, 1} and position 2, the loop
    // gathers {2, 7, 4} and the result names nodes 4, 7, 2.
    std::vector<uint32_t> ids;
    for (uint32_t p = position; p != INVALID_NODE; p = s.parent[p]) ids.push_back(s.settled[p]);
    return node_list(nodes, std::vector<uint32_t>(ids.rbegin(), ids.rend()));
}

// networkx's predecessor lists, replayed from the search's steps: an empty list at
// each source first, then each step's new list or append, so the dict's key order
// (first discovery) and every list's order are networkx's.
py::dict predecessors_dict(const NodeObjects& nodes, const std::vector<uint32_t>& sources, const PushOrderSearch& s,
                           uint32_t node_count) {
    const CollectorPause pause;
    py::dict out = new_dict(s.settled.size());
    // Indexed by node id, unlike the position-indexed arrays of the other builders, because the
    // steps name nodes by id. It spares a hash lookup per step. The pointers stay valid because
    // the dict owns the lists, and an entry is overwritten whenever its list is replaced.
    std::vector<PyObject*> list_of(node_count, nullptr);  // borrowed from `out`
    // Sources come first so that they head the dict with empty lists. A source given twice gets a
    // second empty list in place of the first, under the same key position.
    for (uint32_t source : sources) {
        py::list empty;
        set_item(out, nodes[source], empty.ptr());
        list_of[source] = empty.ptr();
    }
    for (const PredecessorStep& step : s.predecessor_steps) {
        PyObject* predecessor = nodes[step.predecessor];
        // Zero means a tie: another predecessor at the same distance, added to the list the node
        // already has. The node must therefore have received a list from the source loop or from
        // an earlier restarting step.
        if (step.restart == 0) {
            if (PyList_Append(list_of[step.node], predecessor) != 0) throw py::error_already_set();
            continue;
        }
        // A restart means a first or better way to the node, so the earlier predecessors no longer
        // count and a new one-item list replaces the old one. If b is reached from a, then c from
        // a, then b more cheaply from c, the keys stay a, b, c while b's list becomes [c].
        py::list fresh(1);
        Py_INCREF(predecessor);
        PyList_SET_ITEM(fresh.ptr(), 0, predecessor);
        set_item(out, nodes[step.node], fresh.ptr());
        // The local handle dies at the end of this turn, but the dict still holds the list, so the
        // stored pointer stays valid for later ties.
        list_of[step.node] = fresh.ptr();
    }
    return out;
}

// networkx's voronoi_cells from a multi-source search: each settled node, in settle
// order, added to the set of the source its path starts from; the sets keyed by
// their source in the order the sources settle.
py::dict cells_dict(const NodeObjects& nodes, const PushOrderSearch& s) {
    const std::size_t count = s.settled.size();
    // root[p] is the settle position of the source that node p's path starts from. Parents settle
    // before their children, so one forward pass can copy the parent's root instead of walking up
    // the whole path for each node.
    std::vector<uint32_t> root(count);
    std::vector<PyObject*> cell(count, nullptr);  // by the root's position; borrowed from `out`
    py::dict out;
    for (std::size_t p = 0; p < count; ++p) {
        const uint32_t parent = s.parent[p];
        // A node without a parent is its own root. With settled = {5, 9, 3} and parent =
        // {INVALID_NODE, INVALID_NODE, 0} the roots are {0, 1, 0}, which gives the cells {5: {5,
        // 3}, 9: {9}}.
        root[p] = parent == INVALID_NODE ? static_cast<uint32_t>(p) : root[parent];
        // A reference to the slot, so that the set created below is also found by the cell's later
        // nodes.
        PyObject*& set = cell[root[p]];
        // A root settles before the nodes reached from it, so the set is created when the source
        // itself is handled. That is what puts the dict's keys in the order the sources settle; a
        // source that never settles as a root gets no cell.
        if (set == nullptr) {
            py::object fresh = py::reinterpret_steal<py::object>(PySet_New(nullptr));
            if (!fresh) throw py::error_already_set();
            set_item(out, nodes[s.settled[root[p]]], fresh.ptr());
            set = fresh.ptr();
        }
        if (PySet_Add(set, nodes[s.settled[p]]) != 0) throw py::error_already_set();
    }
    return out;
}

// Gives the marks as a vector owned by C++, so the search can read them with the interpreter lock
// released. None becomes an empty vector, which the configs pass on as an empty span.
std::vector<uint8_t> float_marks(const py::object& marks) {
    if (marks.is_none()) return {};
    return array_to_vector(NumpyIn<uint8_t>(py::reinterpret_borrow<py::object>(marks)));
}

// A missing cutoff becomes INF, so the searches take one plain double and need no separate
// unbounded case.
double cutoff_value(const std::optional<double>& cutoff) { return cutoff ? *cutoff : INF; }

// A search's reach bound and float marks (which must outlive the search).
PushOrderSearchConfig search_config(const std::optional<double>& cutoff, const std::vector<uint8_t>& marks) {
    // The config keeps a view of the marks, not the marks. Each caller therefore first stores them
    // in a named local; passing float_marks(...) straight in would leave the span pointing at
    // freed memory once the call ended. The fields set here are the common ones, and bindings that
    // need a target or the ties set those afterwards.
    PushOrderSearchConfig config;
    config.cutoff = cutoff_value(cutoff);
    config.float_edges = Span<uint8_t>{marks.data(), marks.size()};
    return config;
}

// Reads a Python object, so it must be called with the interpreter lock held, before the search
// starts. The result is a C++ vector that the search can use without the lock.
std::vector<uint32_t> source_ids(const py::object& sources, const char* operation) {
    return checked_ids(sources, ArgName{operation, "sources"});
}

// Shared by the two bidirectional searches: None without a path, else the path alone or a
// (distance, path) tuple.
py::object search_answer(const NodeObjects& nodes, const BidirectionalPath& found, bool with_distance,
                         const py::object& source_object, const py::object& target_object) {
    // This has to come before the path is touched, because front() and back() below are undefined
    // on an empty vector.
    if (!found.found) return py::none();
    // Built from the graph's own node objects first, then patched at the ends. For ids {3, 5, 8}
    // with meeting node 8, the first entry becomes the caller's source object, while the last
    // keeps the graph's object because the searches met there.
    py::list path = node_list(nodes, found.path);
    // networkx's path holds the meeting node as the graph's object and the ends as passed.
    put_ends(path, source_object, target_object, found.path.front() != found.meeting,
             found.path.back() != found.meeting);
    // The return type is py::object, not py::list; the explicit move hands the reference over
    // instead of counting it up and down.
    if (!with_distance) return std::move(path);
    return py::make_tuple(number(found.distance, found.float_distance), path);
}

// The members of group g lie in members from offsets[g] up to, not including, offsets[g + 1].
// Offsets {0, 2, 3} with members {4, 1, 0} give [{node 4, node 1}, {node 0}], the list keeping the
// order of the groups.
py::list groups_as_sets(const NodeObjects& nodes, const NodeGroups& groups) {
    py::list out(groups.group_count());
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
        PyObject* set = PySet_New(nullptr);
        if (set == nullptr) throw py::error_already_set();
        // Ownership is taken before the set is filled, so that it is freed if adding a member
        // throws, for instance on a failing hash.
        py::object owner = py::reinterpret_steal<py::object>(set);
        for (uint32_t i = groups.offsets[g]; i < groups.offsets[g + 1]; ++i)
            if (PySet_Add(set, nodes[groups.members[i]]) != 0) throw py::error_already_set();
        // The list slot takes over the reference; release() gives it up here so that it is not
        // dropped twice.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(g), owner.release().ptr());
    }
    return out;
}

// Common to the listing and the counting binding, so both see the same groups. The work inside
// touches C++ data alone and can run without the interpreter lock.
NodeGroups components_of(const ArrayGraph& graph, const ArrayGraph* also, bool strong, const char* operation) {
    // With `strong` the second graph is not used: strong components are found from the one graph
    // alone.
    return without_gil([&] { return strong ? strongly_connected_components(graph) : bfs_components(graph, also, operation); });
}

// networkx's adjacency read into CSR arrays in its own iteration order, a dict at
// a time through the C API: the per-entry work of the conversion, which in Python
// costs a method call or more per edge. rows[i] is the neighbour dict of node i
// (G._adj[node], exact dicts: the caller turns views into dicts first); `index`
// maps a node to its number. Returns (offsets, targets, data, key_counts): data[e]
// is entry e's value (the edge's data dict, a multigraph's dict of keys), and
// key_counts (keyed only, else None) the length of each, None too where some value
// is not an exact dict (the caller reads those through their own methods).
// Returns None past 2**32 - 1 entries, which the uint32 targets cannot number.
py::object adjacency_arrays(const py::list& rows, const py::dict& index, bool keyed) {
    const char* op = "_nx_adjacency";
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    // One offset more than there are rows, so the last holds the total and row i is the range
    // off[i] to off[i + 1] even when it is empty. Rows of 2, 0 and 1 neighbours give 0, 2, 2, 3.
    py::array_t<int64_t> offsets(n + 1);
    int64_t* off = offsets.mutable_data();
    off[0] = 0;
    // First pass: sizes and type checks only. It yields the exact lengths for the arrays below,
    // and lets the second pass walk the rows without testing their type again.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        // A dict subclass is refused as well, because the C API reads the underlying table
        // directly and would bypass an overridden method.
        if (!PyDict_CheckExact(row))
            throw py::type_error(std::string(op) + ": rows[" + std::to_string(i) + "] must be a dict, got " +
                                 Py_TYPE(row)->tp_name);
        off[i + 1] = off[i] + static_cast<int64_t>(PyDict_GET_SIZE(row));
    }
    const int64_t m = off[n];
    // Returned before the arrays of m entries are allocated, so an oversized graph costs no more
    // than the offsets.
    if (m > int64_t{0xFFFFFFFF}) return py::none();
    py::array_t<uint32_t> targets(m);
    uint32_t* tgt = targets.mutable_data();
    // The slots start empty and are filled in step with the targets. If an error is thrown midway,
    // the list can still be released, since CPython skips empty slots when it frees a list.
    py::list data(static_cast<std::size_t>(m));
    py::object key_counts = py::none();
    // Null means that no counting is done, either because the graph is not keyed or because a
    // value was not an exact dict. The second pass tests this one pointer for both cases.
    int64_t* counts = nullptr;
    if (keyed) {
        py::array_t<int64_t> k(m);
        counts = k.mutable_data();
        // Moving hands over the Python array object without moving its buffer, so `counts` still
        // points at the data that key_counts now owns.
        key_counts = std::move(k);
    }
    // Runs on across the rows, so at the start of row i it equals off[i]; that is what ties the
    // targets and the data to the offsets.
    Py_ssize_t e = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        Py_ssize_t pos = 0;
        PyObject* neighbour = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next goes in insertion order, which is the order networkx's own loops see, and
        // gives borrowed references. The row must not gain or lose keys while it is walked.
        while (PyDict_Next(row, &pos, &neighbour, &value)) {
            // This variant leaves two kinds of null apart: a key that is not there sets no
            // exception, while a failing hash or comparison does. The missing key is then turned
            // into a KeyError and the other exception is passed on unchanged.
            PyObject* id = PyDict_GetItemWithError(index.ptr(), neighbour);
            if (id == nullptr) {
                if (PyErr_Occurred() == nullptr) PyErr_SetObject(PyExc_KeyError, neighbour);  // as index[node]
                throw py::error_already_set();
            }
            const unsigned long number = PyLong_AsUnsignedLong(id);
            // The error indicator is asked because the error value is itself a possible unsigned
            // number. A negative int or an object that is not an int ends here with Python's own
            // exception.
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            // Keeps each target a valid row number, which code that uses targets to index into
            // offsets depends on.
            if (number >= static_cast<unsigned long>(n))
                throw py::value_error(std::string(op) + ": index values must be < " + std::to_string(n) + ", got " +
                                      std::to_string(number));
            tgt[e] = static_cast<uint32_t>(number);
            // The list holds the graph's own value objects, not copies, so a later read of an
            // attribute sees their current contents. The borrowed reference is counted up because
            // the slot takes it over.
            Py_INCREF(value);
            PyList_SET_ITEM(data.ptr(), e, value);
            if (counts != nullptr) {
                if (PyDict_CheckExact(value)) {
                    counts[e] = static_cast<int64_t>(PyDict_GET_SIZE(value));
                } else {
                    // One value that is not an exact dict gives up the counts for the whole
                    // result, while targets and data are still completed. The pointer is cleared
                    // together with key_counts because replacing the latter frees the array it
                    // points into.
                    counts = nullptr;
                    key_counts = py::none();
                }
            }
            ++e;
        }
    }
    return py::make_tuple(offsets, targets, data, key_counts);
}

// One edge attribute over the entries' data dicts (keyed: over every key of each
// entry's dict of keys, in order), as doubles with a mark per value, 0 for an int
// (bool included), 1 for a float, 2 for NumPy's int64, 3 for NumPy's float64;
// a missing attribute takes `fallback`. Returns None where the fast reading does
// not apply: a data dict that is not an exact dict (its own get() might differ), a
// value of any other type, or an int too large for a double; the caller then reads
// the column value by value, which names the problem.
py::object edge_values(const py::list& data, const py::handle& attr, const py::handle& fallback, bool keyed) {
    std::vector<double> values;
    std::vector<uint8_t> marks;
    // Compared below by pointer, so exactly these two types match; a subclass falls through to the
    // checks for ints and is refused there.
    const auto* const int64_type = reinterpret_cast<PyTypeObject*>(numpy_type("int64").ptr());
    const auto* const float64_type = reinterpret_cast<PyTypeObject*>(numpy_type("float64").ptr());
    // Exact for plain entries, one value each. Keyed entries may hold several values, in which
    // case the vectors grow as needed.
    values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())));
    marks.reserve(values.capacity());
    // Reads one data dict and appends a value and its mark together, so the two vectors keep equal
    // lengths. It returns false where the fast reading does not apply, which makes the whole call
    // return None, and throws when Python itself raised an error.
    auto read = [&](PyObject* d) -> bool {
        if (!PyDict_CheckExact(d)) return false;
        PyObject* v = PyDict_GetItemWithError(d, attr.ptr());
        if (v == nullptr) {
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();  // an unhashable attribute
            // The fallback goes through the same type checks as a stored value: a default of 1
            // gives 1.0 with mark 0, a default of 1.0 gives mark 1. An attribute that is present
            // but holds None does not take the fallback; it counts as another type.
            v = fallback.ptr();
        }
        // Plain Python floats are tested first, and for them the value is read straight from the
        // object without a call.
        if (PyFloat_CheckExact(v)) {
            values.push_back(PyFloat_AS_DOUBLE(v));
            marks.push_back(1);
            return true;
        }
        // Tested apart from the exact float check above, which a NumPy float64 fails. It needs its
        // own mark so that number() can return the NumPy type.
        if (Py_TYPE(v) == float64_type) {  // a subclass of float
            values.push_back(PyFloat_AS_DOUBLE(v));
            marks.push_back(3);
            return true;
        }
        if (Py_TYPE(v) == int64_type) {
            const double x = PyFloat_AsDouble(v);  // exact below 2**53; larger sums are refused
            // -1.0 is both the error value and a legal weight, so the exception state is consulted
            // only when it appears. A true weight of -1 passes.
            if (x == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
            values.push_back(x);
            marks.push_back(2);
            return true;
        }
        // bool is a subclass of int and fails the exact test, so it is admitted by name: True is
        // read as 1.0 with mark 0. Other int subclasses are refused, as they might define their
        // own arithmetic.
        if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return false;
        const double x = PyLong_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred() != nullptr) {
            // An int beyond the range of a double, such as 10**400, raises OverflowError. That is
            // turned into the "not applicable" answer, and the exception must be cleared, since
            // returning normally with one still set makes Python report a SystemError. Other
            // exceptions are passed on.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        values.push_back(x);
        marks.push_back(0);
        return true;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
        PyObject* entry = PyList_GET_ITEM(data.ptr(), i);
        // Without keys an entry is itself the data dict; with keys it is a dict from key to data
        // dict, walked one level deeper.
        if (!keyed) {
            if (!read(entry)) return py::none();
            continue;
        }
        if (!PyDict_CheckExact(entry)) return py::none();
        // Values follow the entries and, within an entry, its keys in insertion order. An entry
        // {0: {"w": 2}, 1: {"w": 3.5}} adds the values 2.0 and 3.5 with marks 0 and 1, so the key
        // counts of adjacency_arrays tell which values belong to which entry.
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* edge = nullptr;
        while (PyDict_Next(entry, &pos, &key, &edge))
            if (!read(edge)) return py::none();
    }
    return py::make_tuple(vector_to_array(values), vector_to_array(marks));
}

const char* const kNodesDoc = "nodes : list\n    The node objects: node i of the graph is nodes[i].\n";

}  // namespace

// The search bindings follow one order: check the node list, turn the Python arguments into C++
// vectors, search with the interpreter lock released, then build the result with it held again.
// Python objects must not be touched inside a without_gil block, so a new argument has to be
// converted before it.
void register_networkx_api(py::module_& m) {
    m.def(
        "_nx_dijkstra_lengths",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           const py::object& float_edges) {
            const char* op = "_nx_dijkstra_lengths";
            // Comes first so that a node list of the wrong length is refused before time is spent
            // on the search.
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            const PushOrderSearchConfig config = search_config(cutoff, marks);
            // The lambda captures by reference, which works because without_gil runs it before
            // returning its result. What it uses (graph, ids, config, op) is plain C++ data.
            const PushOrderSearch s = without_gil([&] { return push_order_dijkstra(graph, ids, config, op); });
            return lengths_dict(objects, s);
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("float_edges") = py::none(),
        (std::string("Distances from the sources together, as networkx's multi-source Dijkstra gives them: a dict "
                     "from node to distance in settle order.\n\nParameters\n----------\ngraph : Graph\n    The "
                     "adjacency in networkx's order.\n") +
         kNodesDoc +
         "sources : array of int\n    Node ids, in the order networkx pushes them.\ncutoff : float, optional\n"
         "    Nodes farther than this are not reached.\nfloat_edges : array of uint8, optional\n    Per CSR edge, "
         "1 where the weight is a float.\n\nReturns\n-------\ndict")
            .c_str());

    m.def(
        "_nx_dijkstra_paths",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           const py::object& float_edges, bool reverse) {
            const char* op = "_nx_dijkstra_paths";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            const PushOrderSearchConfig config = search_config(cutoff, marks);
            const PushOrderSearch s = without_gil([&] { return push_order_dijkstra(graph, ids, config, op); });
            // Both dicts walk s.settled, so they have the same keys in the same order. `reverse`
            // changes how the lists are laid out, not the search: the caller must pass the
            // in-edges for the paths to lead toward the source.
            return py::make_tuple(lengths_dict(objects, s), paths_dict(objects, s.settled, s.parent, reverse));
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("float_edges") = py::none(), py::arg("reverse") = false,
        "Distances and paths from the sources together, as networkx's multi_source_dijkstra gives them.\n\n"
        "Parameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node "
        "objects.\nsources : array of int\n    Node ids in push order.\ncutoff : float, optional\n    Reach bound.\n"
        "float_edges : array of uint8, optional\n    Float marks per CSR edge.\nreverse : bool\n    Each path from its "
        "node back to the source (the paths toward a target, searched on the in-edges).\n\nReturns\n-------\n"
        "tuple of dict\n    (distances, paths), both in settle order.");

    m.def(
        "_nx_dijkstra_to",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, uint32_t target,
           std::optional<double> cutoff, const py::object& float_edges) -> py::object {
            const char* op = "_nx_dijkstra_to";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            PushOrderSearchConfig config = search_config(cutoff, marks);
            // Makes the search stop once this node is settled, so nodes farther away are not
            // explored.
            config.target = target;
            const PushOrderSearch s = without_gil([&] { return push_order_dijkstra(graph, ids, config, op); });
            // Since the search ends by settling the target, the target was reached exactly when it
            // is the last settled node. With settled = {0, 3, 5}, target 5 is found at position 2
            // and target 9 gives None. The test for empty must come first, as back() is undefined
            // on an empty vector.
            if (s.settled.empty() || s.settled.back() != target) return py::none();
            const uint32_t last = static_cast<uint32_t>(s.settled.size() - 1);
            return py::make_tuple(number(s.distance[last], s.float_distance[last]), path_to(objects, s, last));
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("target"), py::arg("cutoff") = py::none(),
        py::arg("float_edges") = py::none(),
        "Distance and path from the sources to one target, the search stopped there as networkx stops it.\n\n"
        "Parameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node "
        "objects.\nsources : array of int\n    Node ids in push order.\ntarget : int\n    The target's id.\n"
        "cutoff : float, optional\n    Reach bound.\nfloat_edges : array of uint8, optional\n    Float marks per CSR "
        "edge.\n\nReturns\n-------\ntuple or None\n    (distance, path), or None when the target is not reached.");

    m.def(
        "_nx_dijkstra_from_each",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           const py::object& float_edges, bool paths) {
            const char* op = "_nx_dijkstra_from_each";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            const PushOrderSearchConfig config = search_config(cutoff, marks);
            // The searches share one config and its view of the marks, which they only read. Their
            // results are held together until the dicts are built, so memory grows with the number
            // of sources times the nodes reached; this is why callers pass sources in blocks.
            const std::vector<PushOrderSearch> all =
                without_gil([&] { return push_order_dijkstra_from_each(graph, ids, config, op); });
            py::list out(all.size());
            for (std::size_t i = 0; i < all.size(); ++i) {
                // The two arms have different types, a tuple and a dict, so both are wrapped as
                // py::object to give the expression one type. The dicts are built one source after
                // another, because creating Python objects needs the lock.
                py::object item = paths ? py::object(py::make_tuple(lengths_dict(objects, all[i]),
                                                                    paths_dict(objects, all[i].settled, all[i].parent, false)))
                                        : py::object(lengths_dict(objects, all[i]));
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
            }
            return out;
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("float_edges") = py::none(), py::arg("paths") = false,
        "One separate Dijkstra search from each source, run in parallel (the all-pairs functions' blocks).\n\n"
        "Parameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node "
        "objects.\nsources : array of int\n    Node ids.\ncutoff : float, optional\n    Reach bound.\nfloat_edges : "
        "array of uint8, optional\n    Float marks per CSR edge.\npaths : bool\n    Also the paths.\n\nReturns\n"
        "-------\nlist\n    Per source, its distance dict, or (distances, paths) with paths.");

    m.def(
        "_nx_dijkstra_predecessors",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           const py::object& float_edges) {
            const char* op = "_nx_dijkstra_predecessors";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            PushOrderSearchConfig config = search_config(cutoff, marks);
            // Asks the search to record its predecessor steps, which predecessors_dict replays.
            // The other bindings leave this unset because the single parent per node is enough for
            // their paths.
            config.record_ties = true;
            const PushOrderSearch s = without_gil([&] { return push_order_dijkstra(graph, ids, config, op); });
            // The source ids are passed again because the sources' empty lists are made from them
            // rather than from the steps. The node count sizes the table by node id.
            return py::make_tuple(predecessors_dict(objects, ids, s, graph.node_count()), lengths_dict(objects, s));
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("float_edges") = py::none(),
        "Every predecessor on shortest paths and the distances, as networkx's dijkstra_predecessor_and_distance "
        "gives them.\n\nParameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n"
        "    The node objects.\nsources : array of int\n    Node ids in push order (each starts with an empty "
        "list).\ncutoff : float, optional\n    Reach bound.\nfloat_edges : array of uint8, optional\n    Float marks "
        "per CSR edge.\n\nReturns\n-------\ntuple of dict\n    (predecessors, distances): the lists keyed in order "
        "of discovery, each in the order its ties were found; the distances in settle order.");

    m.def(
        "_nx_voronoi_cells",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, const py::object& float_edges) {
            const char* op = "_nx_voronoi_cells";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<uint8_t> marks = float_marks(float_edges);
            // No cutoff is offered here, so a node is left out of the cells only when no source
            // leads to it.
            const PushOrderSearchConfig config = search_config(std::nullopt, marks);
            const PushOrderSearch s = without_gil([&] { return push_order_dijkstra(graph, ids, config, op); });
            // The number of settled nodes is returned as well, so the caller can tell from one
            // comparison with the node count whether some nodes belong to no cell, without adding
            // up the sets.
            return py::make_tuple(cells_dict(objects, s), s.settled.size());
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("float_edges") = py::none(),
        "The nodes reached from each source of one multi-source search, as networkx's voronoi_cells groups "
        "them.\n\nParameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n"
        "    The node objects.\nsources : array of int\n    Node ids in push order.\nfloat_edges : array of uint8, "
        "optional\n    Float marks per CSR edge.\n\nReturns\n-------\ntuple\n    (cells, reached): a dict from "
        "source to the set of nodes whose path starts there, keyed in settle order, and the number of nodes "
        "reached.");

    m.def(
        "_nx_bidirectional_dijkstra",
        [](const ArrayGraph& forward, const ArrayGraph& backward, const py::list& nodes, uint32_t source,
           uint32_t target, const py::object& forward_float, const py::object& backward_float,
           const py::object& source_object, const py::object& target_object) {
            const char* op = "_nx_bidirectional_dijkstra";
            // One node list serves both graphs, so `backward` must number its nodes as `forward`
            // does; the length is checked against `forward`.
            const NodeObjects objects(nodes, forward, op);
            // Two mark arrays are needed because the same edge sits at different CSR positions in
            // the out-edges and the in-edges. The vectors are locals of the binding and thus
            // outlive the spans made from them below.
            const std::vector<uint8_t> fm = float_marks(forward_float), bm = float_marks(backward_float);
            const BidirectionalPath found = without_gil([&] {
                return bidirectional_dijkstra(forward, backward, source, target, Span<uint8_t>{fm.data(), fm.size()},
                                              Span<uint8_t>{bm.data(), bm.size()}, op);
            });
            return search_answer(objects, found, true, source_object, target_object);
        },
        py::arg("forward"), py::arg("backward"), py::arg("nodes"), py::arg("source"), py::arg("target"),
        py::arg("forward_float") = py::none(), py::arg("backward_float") = py::none(),
        py::arg("source_object") = py::none(), py::arg("target_object") = py::none(),
        "networkx's bidirectional_dijkstra: the lightest path, found from both ends.\n\nParameters\n----------\n"
        "forward : Graph\n    Out-edges in networkx's order.\nbackward : Graph\n    In-edges in networkx's order "
        "(the same graph when undirected).\nnodes : list\n    The node objects.\nsource : int\n    Source id.\n"
        "target : int\n    Target id.\nforward_float : array of uint8, optional\n    Float marks of forward's "
        "edges.\nbackward_float : array of uint8, optional\n    Float marks of backward's edges.\nsource_object, "
        "target_object : object, optional\n    The ends as the caller passed them (networkx's path holds them, "
        "but the meeting node as the graph's object).\n\nReturns\n"
        "-------\ntuple or None\n    (distance, path), or None when there is no path.");

    m.def(
        "_nx_bfs_lengths",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff) {
            const char* op = "_nx_bfs_lengths";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            // The cutoff stays a double, as for Dijkstra, so a fractional one or none at all can
            // be passed on as it is. No marks are read, since hop counts do not depend on the
            // edges' values.
            const LevelSearch s = without_gil([&] { return level_bfs(graph, ids, cutoff_value(cutoff), op); });
            return levels_dict(objects, s);
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        "Hop counts from the sources, as networkx's single_source_shortest_path_length gives them.\n\nParameters\n"
        "----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node objects.\n"
        "sources : array of int\n    The first level.\ncutoff : float, optional\n    Deepest level expanded past.\n\n"
        "Returns\n-------\ndict\n    Node to hops, in visit order.");

    m.def(
        "_nx_bfs_paths",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           bool reverse) {
            const char* op = "_nx_bfs_paths";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const LevelSearch s = without_gil([&] { return level_bfs(graph, ids, cutoff_value(cutoff), op); });
            // A level search stores visited nodes and parent positions in the same form as a
            // Dijkstra search stores settled ones, so the same builder serves both.
            return paths_dict(objects, s.visited, s.parent, reverse);
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("reverse") = false,
        "Fewest-edge paths from the sources, as networkx's single_source_shortest_path gives them.\n\nParameters\n"
        "----------\ngraph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node objects.\n"
        "sources : array of int\n    The first level.\ncutoff : float, optional\n    Deepest level expanded past.\n"
        "reverse : bool\n    Each path from its node back to the source (single_target_shortest_path).\n\n"
        "Returns\n-------\ndict\n    Node to path, in visit order.");

    m.def(
        "_nx_bfs_from_each",
        [](const ArrayGraph& graph, const py::list& nodes, const py::object& sources, std::optional<double> cutoff,
           bool paths) {
            const char* op = "_nx_bfs_from_each";
            const NodeObjects objects(nodes, graph, op);
            const std::vector<uint32_t> ids = source_ids(sources, op);
            const std::vector<LevelSearch> all =
                without_gil([&] { return level_bfs_from_each(graph, ids, cutoff_value(cutoff), op); });
            py::list out(all.size());
            for (std::size_t i = 0; i < all.size(); ++i) {
                // Here `paths` replaces the hop counts, whereas _nx_dijkstra_from_each returns the
                // distances alongside the paths: a hop count is just the path's length minus one.
                py::object item = paths ? py::object(paths_dict(objects, all[i].visited, all[i].parent, false))
                                        : py::object(levels_dict(objects, all[i]));
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
            }
            return out;
        },
        py::arg("graph"), py::arg("nodes"), py::arg("sources"), py::arg("cutoff") = py::none(),
        py::arg("paths") = false,
        "One separate breadth-first search from each source, run in parallel.\n\nParameters\n----------\n"
        "graph : Graph\n    The adjacency in networkx's order.\nnodes : list\n    The node objects.\nsources : "
        "array of int\n    Node ids.\ncutoff : float, optional\n    Deepest level expanded past.\npaths : bool\n"
        "    Paths instead of hop counts.\n\nReturns\n-------\nlist of dict");

    m.def(
        "_nx_bidirectional_bfs",
        [](const ArrayGraph& forward, const ArrayGraph& backward, const py::list& nodes, uint32_t source,
           uint32_t target, const py::object& source_object, const py::object& target_object) {
            const char* op = "_nx_bidirectional_bfs";
            const NodeObjects objects(nodes, forward, op);
            const BidirectionalPath found =
                without_gil([&] { return bidirectional_bfs(forward, backward, source, target, op); });
            // The distance is not asked for, so search_answer returns the bare path.
            return search_answer(objects, found, false, source_object, target_object);
        },
        py::arg("forward"), py::arg("backward"), py::arg("nodes"), py::arg("source"), py::arg("target"),
        py::arg("source_object") = py::none(), py::arg("target_object") = py::none(),
        "networkx's bidirectional_shortest_path: a fewest-edge path, found from both ends.\n\nParameters\n"
        "----------\nforward : Graph\n    Out-edges in networkx's order.\nbackward : Graph\n    In-edges in "
        "networkx's order.\nnodes : list\n    The node objects.\nsource : int\n    Source id.\ntarget : int\n"
        "    Target id.\nsource_object, target_object : object, optional\n    The ends as the caller passed them "
        "(networkx's path holds them, but the meeting node as the graph's object).\n\nReturns\n-------\nlist or "
        "None\n    The path, or None when there is none.");

    py::class_<NxSimplePaths>(m, "_NxSimplePaths",
                              "The simple paths of one source and target, shortest first, as networkx's "
                              "shortest_simple_paths yields them (made by _nx_simple_paths).")
        .def(
            "next",
            [](NxSimplePaths& self) {
                // Made anew on each call, since it only refers to the stored list. This also
                // repeats the length check, which matters because the caller still holds the same
                // list and could have changed it between two calls.
                const NodeObjects objects(self.nodes, *self.state.forward, "_NxSimplePaths.next");
                std::vector<uint32_t> path;
                // Advances the stored state and writes the node ids to `path`. The lock is
                // released meanwhile, so one enumeration must not be advanced from two threads at
                // once.
                const SimplePathStep step = without_gil([&] { return next_simple_path(self.state, path); });
                // False and None are kept apart so that the caller can tell a pair without a path,
                // where networkx raises an exception, from an enumeration that has simply ended.
                if (step == SimplePathStep::kNoPath) return py::object(py::bool_(false));
                if (step == SimplePathStep::kDone) return py::object(py::none());
                py::list out = node_list(objects, path);
                // The last entry belongs to the path just given, so it must be read after the step
                // above. Its two bits say, separately for front and end, whether the caller's
                // object replaces the graph's; with only kFrontAsGiven set, the target stays the
                // graph's own object.
                const uint8_t ends = self.state.given_ends.back();
                put_ends(out, self.source_object, self.target_object, (ends & kFrontAsGiven) != 0,
                         (ends & kEndAsGiven) != 0);
                return py::object(std::move(out));
            },
            "The next path.\n\nReturns\n-------\nlist or None or bool\n    The path's nodes; None when every "
            "simple path was given; False on the first call when there is no path.")
        .def("__repr__", [](const NxSimplePaths& self) {
            // Reads the state without advancing it, so printing the object does not use up a path.
            const SimplePaths& s = self.state;
            return "_NxSimplePaths(source=" + std::to_string(s.source) + ", target=" + std::to_string(s.target) +
                   ", weighted=" + (s.weighted ? "True" : "False") + ", given=" + std::to_string(s.given.size()) +
                   ", waiting=" + std::to_string(s.candidates.size()) + ", finished=" +
                   (s.finished ? "True" : "False") + ")";
        });

    m.def(
        "_nx_simple_paths",
        [](const ArrayGraph& forward, const ArrayGraph& backward, const py::list& nodes, uint32_t source,
           uint32_t target, bool weighted, bool undirected, const py::object& float_edges, bool compensated,
           const py::object& source_object, const py::object& target_object) {
            const char* op = "_nx_simple_paths";
            // Serves only to check the list here, so that a wrong length is reported when the
            // enumeration is made and not at the first next().
            const NodeObjects objects(nodes, forward, op);
            // The list and the two end objects are stored as counted references, so they outlive
            // this call on their own. The graphs are not counted here; the keep_alive policies
            // below tie them to the returned object.
            return NxSimplePaths{nodes,
                                 start_simple_paths(forward, backward, source, target, weighted, undirected, op,
                                                    float_marks(float_edges), compensated),
                                 source_object, target_object};
        },
        py::keep_alive<0, 1>(), py::keep_alive<0, 2>(), py::arg("forward"), py::arg("backward"), py::arg("nodes"), py::arg("source"), py::arg("target"),
        py::arg("weighted"), py::arg("undirected"), py::arg("float_edges") = py::none(), py::arg("compensated") = false,
        py::arg("source_object") = py::none(), py::arg("target_object") = py::none(),
        "networkx's shortest_simple_paths (Yen's algorithm): the paths one at a time, through next().\n\n"
        "Parameters\n----------\nforward : Graph\n    Out-edges in networkx's order.\nbackward : Graph\n    In-edges "
        "in networkx's order (the same graph when undirected).\nnodes : list\n    The node objects.\nsource : int\n"
        "    Source id.\ntarget : int\n    Target id.\nweighted : bool\n    By the graphs' weights (networkx's "
        "bidirectional Dijkstra), else by hops.\nundirected : bool\n    The graph is undirected (a skipped edge is "
        "skipped both ways).\nfloat_edges : numpy.ndarray of uint8, optional\n    Per forward edge, nonzero where its "
        "weight is a Python float.\ncompensated : bool\n    Sums follow CPython 3.12's sum() (float terms "
        "compensated).\nsource_object, target_object : object, optional\n    The ends as the caller passed them, "
        "held by each path where networkx holds them.\n\nReturns\n-------\n_NxSimplePaths");

    m.def(
        "_nx_components",
        [](const ArrayGraph& graph, const py::list& nodes, const ArrayGraph* also, bool strong) {
            const char* op = "_nx_components";
            const NodeObjects objects(nodes, graph, op);
            // `also` arrives as a null pointer when Python passes None, which means a search over
            // the one graph alone.
            return groups_as_sets(objects, components_of(graph, also, strong, op));
        },
        py::arg("graph"), py::arg("nodes"), py::arg("also") = py::none(), py::arg("strong") = false,
        "Components in networkx's order: connected (undirected), weakly connected (`also` the in-edges) or "
        "strongly connected.\n\nParameters\n----------\ngraph : Graph\n    The adjacency in networkx's order.\n"
        "nodes : list\n    The node objects.\nalso : Graph, optional\n    In-edges, searched after the out-edges.\n"
        "strong : bool\n    Strongly connected components.\n\nReturns\n-------\nlist of set");

    m.def(
        "_nx_component_count",
        [](const ArrayGraph& graph, const ArrayGraph* also, bool strong) {
            // Does the same search as _nx_components but reads just the number of groups, so it
            // needs no node list and creates no sets.
            return components_of(graph, also, strong, "_nx_component_count").group_count();
        },
        py::arg("graph"), py::arg("also") = py::none(), py::arg("strong") = false,
        "The number of components _nx_components lists.\n\nParameters\n----------\ngraph : Graph\n    The "
        "adjacency.\nalso : Graph, optional\n    In-edges.\nstrong : bool\n    Strongly connected components.\n\n"
        "Returns\n-------\nint");

    m.def(
        "_nx_betweenness",
        [](const ArrayGraph& graph, const py::object& sources, bool weighted, bool endpoints,
           const py::object& edge_slot, uint32_t slot_count) {
            SourceListBetweennessConfig config;
            config.weighted = weighted;
            config.endpoints = endpoints;
            // The presence of edge_slot decides which kind of score is computed and returned;
            // there is no separate flag. Without it the slots are not read, as None cannot be
            // converted to ids.
            config.edge_scores = !edge_slot.is_none();
            if (config.edge_scores)
                config.edge_slot = checked_ids(edge_slot, ArgName{"_nx_betweenness", "edge_slot"});
            config.slot_count = slot_count;
            const std::vector<uint32_t> ids = source_ids(sources, "_nx_betweenness");
            const SourceListBetweennessResult r =
                without_gil([&] { return source_list_betweenness(graph, ids, config); });
            // The result is an array by node id or by slot rather than a dict, so no node objects
            // are needed and the caller attaches the keys.
            return vector_to_array(config.edge_scores ? r.edge_scores : r.node_scores);
        },
        py::arg("graph"), py::arg("sources"), py::arg("weighted"), py::arg("endpoints") = false,
        py::arg("edge_slot") = py::none(), py::arg("slot_count") = 0,
        "Betweenness sums from a list of sources with networkx's semantics, before rescaling.\n\nParameters\n"
        "----------\ngraph : Graph\n    The adjacency in networkx's order.\nsources : array of int\n    The "
        "sources, in networkx's order.\nweighted : bool\n    Dijkstra by the graph's weights, or hops.\n"
        "endpoints : bool\n    Count the paths' ends (node scores).\nedge_slot : array of int, optional\n    Per "
        "CSR edge, its score slot: edge scores instead of node scores.\nslot_count : int\n    Number of slots.\n\n"
        "Returns\n-------\nnumpy.ndarray\n    float64 scores per node, or per slot.");

    m.def(
        "_nx_fiedler_value",
        [](uint32_t node_count, const py::object& first, const py::object& second, const py::object& weights,
           bool normalized) {
            const char* op = "_nx_fiedler_value";
            // Three parallel arrays: pair i joins first[i] and second[i] with weights[i]. They are
            // converted to C++ vectors while the lock is held, so the eigenvalue computation can
            // run without it.
            const std::vector<uint32_t> u = checked_ids(first, ArgName{op, "first"});
            const std::vector<uint32_t> v = checked_ids(second, ArgName{op, "second"});
            const std::vector<double> w = checked_reals(weights, ArgName{op, "weights"});
            return without_gil([&] { return dense_fiedler_value(node_count, u, v, w, normalized); });
        },
        py::arg("node_count"), py::arg("first"), py::arg("second"), py::arg("weights"), py::arg("normalized") = false,
        "The exact algebraic connectivity of a small weighted graph (dense eigenvalues), networkx's preparation "
        "done by the caller.\n\nParameters\n----------\nnode_count : int\n    Nodes (2 to 4096).\nfirst, second : "
        "array of int\n    The ends of each node pair.\nweights : array of float\n    Its summed absolute weight.\n"
        "normalized : bool\n    Of the normalized Laplacian.\n\nReturns\n-------\nfloat");

    // Bound directly, without a lambda, as it works on Python objects throughout and keeps the
    // lock. The data list it returns has the form _nx_edge_values reads, so the structure is
    // walked once and several attributes can then be read from it.
    m.def("_nx_adjacency", &adjacency_arrays, py::arg("rows"), py::arg("index"), py::arg("keyed") = false,
          "networkx's adjacency as CSR arrays, in its iteration order.\n\nParameters\n----------\nrows : list of "
          "dict\n    Node i's neighbour dict (G._adj[node]) at position i.\nindex : dict\n    Node to its number.\n"
          "keyed : bool\n    A multigraph: also the number of keys of each entry.\n\nReturns\n-------\ntuple or None"
          "\n    (offsets, targets, data, key_counts): data the value of each entry, key_counts None unless keyed "
          "and every value is a dict; None past 2**32 - 1 entries.");

    // The Python keyword is "default", a reserved word in C++, so the parameter behind it is
    // called fallback. `keyed` must be the value used for the adjacency call that produced `data`,
    // because it decides how deep each entry is read.
    m.def("_nx_edge_values", &edge_values, py::arg("data"), py::arg("attr"), py::arg("default"),
          py::arg("keyed") = false,
          "One edge attribute over the entries' data dicts, as doubles with a float mark per value.\n\nParameters"
          "\n----------\ndata : list of dict\n    Each entry's data dict (keyed: its dict of keys to data dicts).\n"
          "attr : hashable\n    The attribute.\ndefault : object\n    The value of a missing attribute.\nkeyed : "
          "bool\n    Read every key of each entry.\n\nReturns\n-------\ntuple or None\n    (values, marks), marks "
          "0 int, 1 float, 2 numpy.int64, 3 numpy.float64; None where a value is of another type, too large an int or a dict "
          "is not an exact dict.");
}

}  // namespace nubrix::python
