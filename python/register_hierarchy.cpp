// Contraction hierarchies, their queries and build configuration.
#include "python/binding.h"

#include <cmath>

#include "core/ch/blocked_ch_query.h"
#include "core/ch/ch_file.h"
#include "core/ch/ch_query.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/route_result.h"
#include "core/ch/shortcut_index.h"
#include "core/ch/shortcut_index_format.h"
#include "python/binary_state.h"
#include "python/bound_objects.h"
#include "python/progress_report.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

using CHQueryObject = Bound<CHQuery>;
using BlockedCHQueryObject = Bound<BlockedCHQuery>;

// Both the CHQuery.route method and the module-level route function bind this one function, so a
// change here alters the two together. The query comes in as a non-const reference because a
// search writes to the arrays the object reuses.
RouteResult route_between(CHQueryObject& query, const NodeIdIn& source, const NodeIdIn& target) {
    // Both ids become plain integers before the search is started, so a bad id raises while the
    // query object is still untouched. Source is converted first, so it is the one reported when
    // both are bad.
    const uint32_t s = source.checked("route", "source");
    const uint32_t t = target.checked("route", "target");
    // The lambda refers to s, t and query by reference, which holds because the call hands back
    // the finished RouteResult before this frame ends.
    return call_locked_short(query, [&] { return query.native.route(s, t); });
}

// A CH pickles as its hierarchy file ("NBCH"); see python/binary_state.h.
// Revision 2 is (class name, revision, data) with the data of the checksummed
// version, which holds the graph's fingerprint. Revision 1 came before the file had
// a place for it: (class name, revision, data, fingerprint), and earlier still
// without the fingerprint (the hierarchy then loads with none, as one read from an
// old file does); both still load.
constexpr const char* kHierarchyClass = "CH";
// This number is written into new states and is also the newest one hierarchy_from_state accepts,
// so raising it moves both. The tests against 2 in that function are literals and stay tied to
// revision 2.
constexpr int kHierarchyStateRevision = 2;

// ch_file_size gives the length and write_ch_file the bytes of the same hierarchy, so a change to
// the file layout has to reach both. The protocol is passed through: __reduce_ex__ gives the
// caller's, __getstate__ a fixed 4.
py::tuple hierarchy_state(const ContractionResult& ch, int protocol) {
    return binary_state(kHierarchyClass, kHierarchyStateRevision, ch_file_size(ch),
                        [&ch](std::ostream& out) { write_ch_file(out, ch); }, protocol);
}

// Works in two stages: the reader lambda fills ch from the file bytes, then an element found after
// the data is merged in as the separately stored fingerprint. The state is checked on the way, and
// a malformed one raises instead of giving a partly filled hierarchy.
ContractionResult hierarchy_from_state(const py::object& state) {
    ContractionResult ch;
    // Whatever follows the data in the tuple comes back in read.added, and read.revision says
    // which form was met. The hierarchy itself leaves through the captured ch, since the lambda
    // returns nothing.
    const BinaryState read = read_binary_state(
        kHierarchyClass, StateRevisions{1, kHierarchyStateRevision}, state,
        [&ch](std::istream& in, int revision) {
            // The file's own version is a different number from the state's revision. read_ch_file
            // reports it through the pointer, so that the two can be compared once the bytes are
            // read.
            uint32_t version = 0;
            ch = read_ch_file(in, &version);
            // A state of revision 2 promises a fingerprint and a checksum inside the data. An
            // older file has no place for them, so accepting it here would let a state pass as
            // checked when nothing was compared. Revision 1 makes no such promise and takes
            // whichever version read_ch_file can read.
            if (revision >= 2 && version < kFirstCheckedCHFileVersion)
                throw std::invalid_argument("revision 2 holds a hierarchy file of version " +
                                            std::to_string(kFirstCheckedCHFileVersion) +
                                            " or later (with its checksum), not of version " +
                                            std::to_string(version));
        },
        1);
    // Nothing follows the data in a revision 2 state or in the earliest revision 1 states. Those
    // skip this block and keep the fingerprint that the file bytes gave, known or not.
    if (!read.added.empty()) {
        // From revision 2 on the fingerprint lies inside the data, so a fourth element means a
        // malformed state. It is refused rather than ignored.
        if (read.revision >= 2) bad_state(kHierarchyClass, "expected a tuple (class name, revision, data)");
        const uint64_t fingerprint = fingerprint_from_state(kHierarchyClass, read.added[0]);
        // Two fingerprints conflict when both are known and differ. With 7 inside the data and 7
        // after it the state loads; with 7 inside and 9 after it the state is refused; with an
        // unknown value on either side there is nothing to compare.
        if (ch.graph_fingerprint != kUnknownFingerprint && fingerprint != kUnknownFingerprint &&
            fingerprint != ch.graph_fingerprint)
            bad_state(kHierarchyClass, "the graph fingerprint after the data is not the one inside it");
        // The value inside the file has priority and the one after it fills a gap: unknown inside
        // and 9 after the data gives a hierarchy with fingerprint 9. If both are unknown, the
        // assignment changes nothing.
        if (ch.graph_fingerprint == kUnknownFingerprint) ch.graph_fingerprint = fingerprint;
    }
    // The hierarchy is returned by value, and the py::pickle binding below puts it into the new
    // Python object.
    return ch;
}

// A ShortcutIndex pickles as (class name, revision, CH, data): the hierarchy it
// belongs to, a Python object that pickle's memo stores once however many objects
// refer to it, and the index's own arrays in their byte form
// (core/ch/shortcut_index_format.h), written and read as python/binary_state.h
// describes, so loading reads and checks them instead of building the index again.
// Revision 2 holds the checked layout (the fingerprint and the checksum around the
// arrays), revision 1 the arrays alone. Pickles of the earliest form,
// (ShortcutIndex, (ch,)), call the constructor and still load.
constexpr const char* kShortcutIndexClass = "ShortcutIndex";
// Used for writing and as the newest revision accepted on loading. A new layout needs a new number
// here and a further case where load_shortcut_index chooses the layout.
constexpr int kShortcutIndexStateRevision = 2;

// binary_state builds the three-part tuple (class name, revision, data), and the hierarchy is then
// inserted before the data. load_shortcut_index undoes this by taking element 2 out again, so the
// two functions must agree on the positions.
py::tuple shortcut_index_state(const ShortcutIndex& index, int protocol) {
    // As with the hierarchy, the announced size and the written bytes come from two functions,
    // which have to describe the same layout.
    const py::tuple state =
        binary_state(kShortcutIndexClass, kShortcutIndexStateRevision, shortcut_index_size(index),
                     [&index](std::ostream& out) { write_shortcut_index(out, index); }, protocol);
    // This puts the existing Python CH object into the state, not a new wrapper, which is what
    // lets pickle recognise a hierarchy shared by several objects. That object still exists
    // because the index keeps it alive, whether it came from the constructor or from
    // load_shortcut_index.
    return py::make_tuple(state[0], state[1], python_object_of(index.hierarchy()), state[2]);
}

// __setstate__ as pybind11's py::pickle defines it, and the keep-alive of the
// constructor: the index reads the hierarchy of its state.
void load_shortcut_index(py::detail::value_and_holder& v_h, const py::object& state) {
    // The order of these tests matters. PyTuple_GET_SIZE does not check its argument, so the tuple
    // test comes first, and element 2 can be looked at once the length is known to be 4. A list,
    // None or a tuple of three elements ends in bad_state.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 4 ||
        !py::isinstance(py::reinterpret_borrow<py::tuple>(state)[2], py::type::of<ContractionResult>()))
        bad_state(kShortcutIndexClass, "expected a tuple (class name, revision, CH, data)");
    const auto parts = py::reinterpret_borrow<py::tuple>(state);
    // This reference holds the CH during the load. The same object is handed to the keep-alive at
    // the end, because the finished index goes on reading it.
    const py::object hierarchy = parts[2];
    // The cast gives a reference to the hierarchy inside the Python object. A local copy would be
    // gone when this function returns, and the index would be left pointing at it.
    const auto& ch = hierarchy.cast<const ContractionResult&>();
    // Starts empty because the index can be made only inside the reader lambda, once the revision
    // and the byte stream are known.
    std::unique_ptr<ShortcutIndex> index;
    // The reader expects the three-part form, so the CH is left out: ("ShortcutIndex", 2, ch,
    // data) is passed on as ("ShortcutIndex", 2, data). Its return value is not needed, since the
    // length test above already excludes further elements.
    read_binary_state(kShortcutIndexClass, StateRevisions{1, kShortcutIndexStateRevision},
                      py::make_tuple(parts[0], parts[1], parts[3]), [&](std::istream& in, int revision) {
                          // Data of revision 1 starts directly with the arrays. Reading it in the
                          // checked layout would take array bytes for a fingerprint and a
                          // checksum, so the revision has to choose the layout before the first
                          // read.
                          const ShortcutIndexLayout layout =
                              revision >= 2 ? ShortcutIndexLayout::checked : ShortcutIndexLayout::arrays_only;
                          // The index goes on the heap because the Python instance takes it over
                          // through a unique_ptr. It is tied to ch, the hierarchy taken from the
                          // same state.
                          index = std::make_unique<ShortcutIndex>(read_shortcut_index(in, ch, layout));
                      });
    // Moves the index into the Python instance that pickle created without calling a constructor.
    // The false says that no alias type is wanted; the class is bound without one.
    py::detail::initimpl::setstate<py::class_<ShortcutIndex>>(v_h, std::move(index), false);
    // Unpickling bypasses the constructor and with it the py::keep_alive<1, 2> given there, so the
    // tie is made by hand. Without it the CH could be freed while the index still refers to it,
    // for instance when the caller keeps only the index.
    py::detail::keep_alive_impl(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), hierarchy);
}

}  // namespace

// The path getter returns the vector by value, so each read of path makes a new copy, and changing
// what Python received leaves the result as it was. A loop over a long path should fetch it once.
// Because path is bound through a lambda, its member is named again for the state.
void register_route_result(py::module_& m) {
    result_class<RouteResult>(m, "RouteResult",
        "A route: its length and its node path in the original graph.")
        .def_readonly("distance", &RouteResult::distance,
                      "Length of the route (sum of edge weights, in the graph's weight unit); INF when there is no "
                      "path.")
        .def_property_readonly("path", [](const RouteResult& r) { return r.path; },
                               "Node ids of the route, source first and target last; empty when there is no path, "
                               "[source] when source == target.")
        .state("path", &RouteResult::path)
        .def("__repr__", [](const RouteResult& r) {
            // INF in distance is the mark for "no path", so that is tested rather than an empty
            // path. A route from a node to itself is still a route and prints as
            // RouteResult(distance=0.0, path_len=1).
            if (r.distance == INF) return std::string("RouteResult(no path)");
            return "RouteResult(distance=" + repr_double(r.distance) +
                   ", path_len=" + std::to_string(r.path.size()) + ")";
        });
}

// pybind11 writes type names into the signature texts at the moment a function is bound. CH is
// therefore registered before CHQuery and the functions that mention it, and RouteResult has to be
// registered before this function runs for its Python name to appear.
void register_hierarchy(py::module_& m) {
    py::class_<ContractionResult>(m, "CH",
        "A contraction hierarchy of a graph, built by build_ch or build_ch_with_config.\n\n"
        "Independent of the graph it was built from and read-only in use, so any number of queries may share it. "
        "Pickles as its hierarchy file.")
        .def_readonly("num_nodes", &ContractionResult::num_nodes,
                      "Number of nodes of the graph the hierarchy was built from.")
        .def("save", [](const ContractionResult& ch, const FsPath& path) { without_gil([&] { ch.save(path); }); },
             py::arg("path"),
             "Write the hierarchy to a hierarchy file that CH.load reads.\n\n"
             "Parameters\n"
             "----------\n"
             "path : str or os.PathLike\n"
             "    The file to write (\"NBCH\", version 5: the hierarchy, the fingerprint of the graph it was "
             "built from and a CRC-32 checksum).\n\n"
             "Raises\n"
             "------\n"
             "RuntimeError\n"
             "    If the file cannot be written.")
        .def_static(
            "load", [](const FsPath& path) { return without_gil([&] { return ContractionResult::load(path); }); },
            py::arg("path"),
            "Read a hierarchy from a file written by CH.save.\n\n"
            "Parameters\n"
            "----------\n"
            "path : str or os.PathLike\n"
            "    The hierarchy file (\"NBCH\", versions 1 to 5); its structure is checked before it is returned, and "
            "a file of version 5 is refused when its checksum shows damage. A hierarchy read from version 5 "
            "carries the fingerprint of its graph, so the analyses refuse it with another graph.\n\n"
            "Returns\n"
            "-------\n"
            "CH\n\n"
            "Raises\n"
            "------\n"
            "RuntimeError\n"
            "    If the file cannot be read or is not a valid hierarchy file.")
        .def("__repr__", [](const ContractionResult& ch) {
            // Both edge counts are array lengths, so printing a large hierarchy costs no walk over
            // it. Upward and downward edges are stored in separate arrays and counted separately.
            return "CH(nodes=" + std::to_string(ch.num_nodes) + ", up_edges=" + std::to_string(ch.up_targets.size()) +
                   ", down_edges=" + std::to_string(ch.down_targets.size()) + ")";
        })
        .def(
            "__reduce_ex__",
            [](py::handle self, int protocol) {
                // Pickle prefers __reduce_ex__, which passes on the protocol in use. The
                // __getstate__ that py::pickle defines next serves direct callers with protocol 4.
                // Both go through hierarchy_state, so hierarchy_from_state reads either. The
                // Python object itself is needed here, hence the handle.
                return reduce_to_state(self, hierarchy_state(self.cast<const ContractionResult&>(), protocol));
            },
            py::arg("protocol"))
        .def(py::pickle([](const ContractionResult& ch) -> py::object { return hierarchy_state(ch, 4); },
                        &hierarchy_from_state))
        // A copy of the arrays and the middle map, without the detour through the
        // file's bytes and their checks.
        .def("__copy__", [](const ContractionResult& ch) { return without_gil([&] { return ContractionResult(ch); }); })
        .def(
            "__deepcopy__",
            [](const ContractionResult& ch, py::handle) { return without_gil([&] { return ContractionResult(ch); }); },
            py::arg("memo"));

    // route and distance take microseconds and keep the interpreter lock (unless
    // another thread is using the object). distance_matrix searches with arrays of
    // its own, not the object's, so it needs neither the object's mutex nor the
    // interpreter lock, and a thread's matrix does not hold up another's queries.
    py::class_<CHQueryObject>(m, "CHQuery",
        "Shortest-path queries on a contraction hierarchy: route, distance and distance matrix.\n\n"
        "CHQuery(ch) keeps the hierarchy alive and owns reusable search arrays; one object serves one thread at a "
        "time, and any number of query objects may share one hierarchy.")
        .def(py::init([](const ContractionResult& ch) {
                 // The tuple holds the Python CH, so the hierarchy that the native query refers to
                 // outlives the query even if the caller drops its own reference.
                 return std::make_unique<CHQueryObject>(py::make_tuple(python_object_of(ch)), ch);
             }),
             py::arg("ch"))
        .def("__reduce_ex__", &reduce_to_inputs<CHQuery>, py::arg("protocol"))
        .def("__repr__",
             [](const CHQueryObject& query) {
                 // The names stand in the order of the inputs tuple made in the constructor. A new
                 // input needs an entry in both places.
                 static const char* const names[] = {"ch"};
                 return bound_repr("CHQuery", names, query);
             })
        .def("route", &route_between, py::arg("source"), py::arg("target"),
             "Shortest route from source to target.\n\n"
             "Parameters\n"
             "----------\n"
             "source, target : int\n"
             "    Node ids, below the node count.\n\n"
             "Returns\n"
             "-------\n"
             "RouteResult\n"
             "    Distance and node path, both ends included; (INF, []) without a path, (0.0, [source]) when source "
             "== target.\n\n"
             "Raises\n"
             "------\n"
             "IndexError\n"
             "    If a node id is not below the node count.")
        .def(
            "distance",
            [](CHQueryObject& query, const NodeIdIn& source, const NodeIdIn& target) {
                const uint32_t s = source.checked("distance", "source");
                const uint32_t t = target.checked("distance", "target");
                // Takes the object's lock as route does, because the two searches share the
                // object's arrays and may not run on them at the same time.
                return call_locked_short(query, [&] { return query.native.distance(s, t); });
            },
            py::arg("source"), py::arg("target"),
            "Shortest distance from source to target.\n\n"
            "Parameters\n"
            "----------\n"
            "source, target : int\n"
            "    Node ids, below the node count.\n\n"
            "Returns\n"
            "-------\n"
            "float\n"
            "    The distance; INF when there is no path, 0.0 when source == target.\n\n"
            "Raises\n"
            "------\n"
            "IndexError\n"
            "    If a node id is not below the node count.")
        .def(
            "distance_matrix",
            [](const CHQueryObject& query, const IdListIn& origin_ids, const IdListIn& destination_ids) {
                // Both lists become vectors of plain integers while the interpreter lock is held.
                // The search then touches no Python object, which is the condition for releasing
                // the lock, and a bad id in either list raises before any work is done.
                const std::vector<uint32_t> origins = checked_ids(origin_ids.object, {"distance_matrix", "origins"});
                const std::vector<uint32_t> destinations =
                    checked_ids(destination_ids.object, {"distance_matrix", "destinations"});
                // The result stays in a C++ vector for now, since a numpy array may not be created
                // without the interpreter lock.
                const std::vector<double> flat =
                    without_gil([&] { return query.native.distance_matrix(origins, destinations); });
                // Either count may be 0. The array then has a shape such as (0, 3), and the loops
                // below do not run.
                const auto rows = static_cast<py::ssize_t>(origins.size());
                const auto cols = static_cast<py::ssize_t>(destinations.size());
                py::array_t<double> out({rows, cols});
                // This view checks the number of dimensions once and does no bounds checks
                // afterwards, so the loops must stay within rows and cols.
                auto view = out.mutable_unchecked<2>();
                // flat holds one origin's row after another. With 2 origins and 3 destinations,
                // entry (1, 2) comes from flat[1 * 3 + 2] = flat[5], the last of the 6 values. The
                // loops write each element, which matters because a new array starts
                // uninitialised.
                for (py::ssize_t i = 0; i < rows; ++i)
                    for (py::ssize_t j = 0; j < cols; ++j)
                        view(i, j) = flat[static_cast<std::size_t>(i * cols + j)];
                return out;
            },
            py::arg("origins"), py::arg("destinations"),
            "Compute distance matrix, returns numpy array (origins x destinations)"
            "\n\nParameters\n"
            "----------\n"
            "origins, destinations : sequence of int\n"
            "    Node ids, below the node count.\n\n"
            "Returns\n"
            "-------\n"
            "numpy.ndarray of float64\n"
            "    Shape (len(origins), len(destinations)); entry (i, j) equals distance(origins[i], destinations[j]) "
            "bit for bit (INF without a path). Computed in parallel without the interpreter lock.\n\n"
            "Raises\n"
            "------\n"
            "IndexError\n"
            "    If a node id is not below the node count (checked before any search).");

    m.def(
        "build_ch",
        [](const ArrayGraph& graph, const ProgressIn& progress) {
            return with_progress(progress, "build_ch", [&] {
                // The build reports whole percents from the thread that called it.
                const ProgressWork work(100);
                // The total is 100, so a percentage is already the number of steps done: 37
                // becomes set_done(37). The callback runs inside the part without the interpreter
                // lock and must not use Python objects itself. It refers to work, which outlives
                // the build because both are locals of the enclosing lambda.
                const ProgressCallback percent = [&work](int done) { work.set_done(static_cast<uint64_t>(done)); };
                // With progress=None the build gets an empty callback and has nothing to report
                // to. The default-constructed config means that a change to the defaults of
                // CHBuildConfig also changes what build_ch builds.
                return without_gil([&] { return build_ch(graph, CHBuildConfig{}, progress.is_none() ? ProgressCallback{} : percent); });
            });
        },
        py::arg("graph"), py::kw_only(), py::arg("progress") = py::none(), "Build contraction hierarchy from graph"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph; the hierarchy is built sequentially with the default settings.\n\n"
        "Returns\n"
        "-------\n"
        "CH\n"
        "    The contraction hierarchy.");
    // Three argument names are given here against two for the method, because the query is an
    // ordinary argument in this form and self in the other.
    m.def("route", &route_between, py::arg("ch_query"), py::arg("source"), py::arg("target"),
          "Shortest route from source to target through a query object; the same as ch_query.route(source, target).\n\n"
          "Node ids here are node numbers (0 to node_count - 1): the low-level API. nubrix.Network.route takes "
          "the network's own node ids."
          "\n\n"
          "Parameters\n"
          "----------\n"
          "ch_query : CHQuery\n"
          "    The query object of the hierarchy.\n"
          "source, target : int\n"
          "    Node ids, below the node count.\n\n"
          "Returns\n"
          "-------\n"
          "RouteResult\n"
          "    Distance and node path; (INF, []) without a path.\n\n"
          "Raises\n"
          "------\n"
          "IndexError\n"
          "    If a node id is not below the node count.");
}

// An index refers to its hierarchy without owning it, so each of the two ways to create one from
// Python, the constructor and __setstate__, has to tie the CH to the new object.
void register_shortcut_index(py::module_& m) {
    py::class_<ShortcutIndex>(m, "ShortcutIndex",
        "For each original edge of a hierarchy's graph, the shortcuts that contain it.\n\n"
        "ShortcutIndex(ch) builds the index and keeps the hierarchy alive. A BlockedCHQuery given an index of its "
        "own hierarchy tests shortcuts with two array reads instead of unpacking them.")
        .def(py::init([](const ContractionResult& ch) {
                 // Building works on C++ data alone, so other Python threads can run meanwhile. In
                 // the keep_alive that follows, 1 is the new index and 2 the ch argument: the CH
                 // lives at least as long as the index.
                 return without_gil([&] { return std::make_unique<ShortcutIndex>(ch); });
             }),
             py::arg("ch"), py::keep_alive<1, 2>())
        .def("size", &ShortcutIndex::size,
             "Number of original node pairs the index covers.\n\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    Number of distinct original node pairs that lie on at least one shortcut.")
        .def(
            "__reduce_ex__",
            [](py::handle self, py::handle protocol) {
                // A protocol that is not an integer fails in the cast, before any bytes are
                // written. The state methods below are bound one by one instead of with
                // py::pickle, because loading needs the Python instance itself for its keep-alive;
                // is_new_style_constructor makes pybind11 pass that instance in.
                return reduce_to_state(self, shortcut_index_state(self.cast<const ShortcutIndex&>(), protocol.cast<int>()));
            },
            py::arg("protocol"))
        .def("__getstate__",
             [](const ShortcutIndex& index) -> py::object { return shortcut_index_state(index, 4); })
        .def("__setstate__", &load_shortcut_index, py::detail::is_new_style_constructor())
        .def("__repr__", [](const ShortcutIndex& idx) {
            // The number is a count of distinct node pairs that lie on a shortcut, so parallel
            // edges count once and an edge on no shortcut is not included. It can be smaller than
            // the graph's edge count.
            return "ShortcutIndex(original_edges=" + std::to_string(idx.size()) + ")";
        });
}

// lazy_refresh is bound with a getter and a setter and enters the state through added_state, apart
// from the two older fields. That keeps states readable that were written without it.
void register_ch_build_config(py::module_& m) {
    config_class<CHBuildConfig>(m, "CHBuildConfig",
        "Options of build_ch_with_config.")
        .def(py::init<>())
        .def_readwrite("parallel", &CHBuildConfig::parallel,
                       "Build in parallel batches of independent nodes (up to max_threads() threads) instead of one "
                       "node at a time. Default False.")
        .def_readwrite("batch_size", &CHBuildConfig::batch_size,
                       "Nodes per batch of the parallel build; 0 (default) chooses automatically.")
        .def_property(
            "lazy_refresh", [](const CHBuildConfig& c) { return c.lazy_refresh; },
            [](CHBuildConfig& c, bool lazy) { c.lazy_refresh = lazy; },
            "Parallel build only: refresh the priority searches of a batch's neighbours when a later batch takes "
            "them, instead of after every batch (eagerly in the last tenth of the order). Beyond the defined "
            "parallel build: on a road network it builds faster than the eager refresh, and its hierarchies need "
            "less query work, close to the sequential build's. The hierarchy is the same on any number of threads "
            "(the automatic batch size is a thirty-second of the nodes, and a batch takes at most a sixteenth of "
            "the nodes left). Default False.")
        // Added after the first states were written: older states load with False.
        .added_state("lazy_refresh", &CHBuildConfig::lazy_refresh)
        // The text of the first two fields stays; the option shows when it is set.
        .def("__repr__", [](const CHBuildConfig& c) {
            // Starting from a std::string makes the additions join text; two bare literals could
            // not be added. The conditionals need their parentheses because + binds tighter than
            // ?:. Defaults print as CHBuildConfig(parallel=False, batch_size=0), and setting the
            // option appends lazy_refresh=True.
            return std::string("CHBuildConfig(parallel=") + (c.parallel ? "True" : "False") +
                   ", batch_size=" + std::to_string(c.batch_size) + (c.lazy_refresh ? ", lazy_refresh=True" : "") +
                   ")";
        });
    m.def(
        "build_ch_with_config",
        [](const ArrayGraph& graph, const CHBuildConfig& config, const ProgressIn& progress) {
            const CHBuildConfig copy = config;  // Python may change the object while the lock is released
            return with_progress(progress, "build_ch_with_config", [&] {
                const ProgressWork work(100);
                const ProgressCallback percent = [&work](int done) { work.set_done(static_cast<uint64_t>(done)); };
                // The build must read copy and not config here, since the lock is released. Both
                // lambdas refer to copy by reference, and it stays valid because the build
                // finishes before this function returns.
                return without_gil([&] { return build_ch(graph, copy, progress.is_none() ? ProgressCallback{} : percent); });
            });
        },
        py::arg("graph"), py::arg("config"), py::kw_only(), py::arg("progress") = py::none(),
        "Build CH with custom configuration"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "config : CHBuildConfig\n"
        "    Whether to build in parallel, the batch size and the refresh.\n\n"
        "Returns\n"
        "-------\n"
        "CH\n"
        "    The contraction hierarchy; queries on it give the same distances whichever build made it.");
}

void register_blocked_query(py::module_& m) {
    // A blocked search costs about as much as a Dijkstra search, so it runs with
    // the interpreter lock released (and the object's mutex held).
    py::class_<BlockedCHQueryObject>(m, "BlockedCHQuery",
        "Shortest distances on a hierarchy while some directed edges of the graph are unusable, without rebuilding "
        "the hierarchy.\n\n"
        "BlockedCHQuery(ch, idx, graph) keeps its inputs alive: the hierarchy, a ShortcutIndex (fastest when built "
        "on this very hierarchy) and the graph the hierarchy was built from (ValueError when its node count "
        "differs). The answer is exact. One object serves one thread at a time.")
        .def(py::init([](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& graph) {
                 // The order follows the constructor's arguments, as the inputs serve to make the
                 // same query again when it is unpickled. Holding the three Python objects also
                 // keeps the references ch, idx and graph valid for the native query.
                 py::tuple inputs =
                     py::make_tuple(python_object_of(ch), python_object_of(idx), python_object_of(graph));
                 return std::make_unique<BlockedCHQueryObject>(std::move(inputs), ch, idx, graph);
             }),
             py::arg("ch"), py::arg("idx"), py::arg("graph"))
        .def("__reduce_ex__", &reduce_to_inputs<BlockedCHQuery>, py::arg("protocol"))
        .def("__repr__",
             [](const BlockedCHQueryObject& query) {
                 static const char* const names[] = {"ch", "idx", "graph"};
                 return bound_repr("BlockedCHQuery", names, query);
             })
        .def(
            "distance_blocking",
            [](BlockedCHQueryObject& query, const NodeIdIn& source, const NodeIdIn& target, const PairListIn& blocked) {
                // Arguments are converted in the order source, target, blocked edges, so the first
                // bad one decides the error, and the object's mutex is not yet held while they are
                // read.
                const uint32_t s = source.checked("distance_blocking", "source");
                const uint32_t t = target.checked("distance_blocking", "target");
                // The pairs are copied out of the Python sequence first, because the search runs
                // without the interpreter lock and the caller's list could change under it.
                // Direction counts: (3, 5) blocks the edges from 3 to 5 and leaves those from 5 to
                // 3 usable.
                const std::vector<std::pair<uint32_t, uint32_t>> blocked_edges =
                    checked_node_pairs(blocked.object, {"distance_blocking", "blocked_edges"});
                // Threads that share one query object take turns here, while threads with query
                // objects of their own can search at the same time, even on the same hierarchy.
                return call_locked(query, [&] { return query.native.distance_blocking(s, t, blocked_edges); });
            },
            py::arg("source"), py::arg("target"), py::arg("blocked_edges"), "Distance query with blocked edges"
            "\n\nParameters\n"
            "----------\n"
            "source, target : int\n"
            "    Node ids, below the node count.\n"
            "blocked_edges : sequence of (int, int)\n"
            "    (tail, head) pairs whose edges may not be used: every parallel edge of that direction is blocked, "
            "the reverse direction stays usable; a pair that names no edge blocks nothing.\n\n"
            "Returns\n"
            "-------\n"
            "float\n"
            "    The shortest distance avoiding the blocked edges; INF when there is none, 0.0 when source == "
            "target.\n\n"
            "Raises\n"
            "------\n"
            "IndexError\n"
            "    If a node id is not below the node count.");
}

}  // namespace nubrix::python
