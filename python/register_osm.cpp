// OpenStreetMap loading, edge metadata, capacity and confidence.
#include "python/binding.h"

#include <pybind11/typing.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "geo/capacity.h"
#include "geo/confidence.h"
#include "geo/edge_metadata.h"
#include "loaders/osm.h"
#include "loaders/speed_profile.h"
#include "python/geo_state.h"
#include "python/progress_report.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

using SpeedMap = std::unordered_map<std::string, double>;

// Joins the keys as raw bytes and converts the finished text once at the end, so a key that is not
// UTF-8 still prints. Keys highway and name give EdgeMetadata(keys=['highway', 'name']); metadata
// without keys gives EdgeMetadata(keys=[]).
py::str metadata_repr(const EdgeMetadata& metadata) {
    std::string text = "EdgeMetadata(keys=[";
    for (std::size_t k = 0; k < metadata.keys.size(); ++k) {
        if (k > 0) text += ", ";
        text += "'" + metadata.keys[k] + "'";
    }
    return lossy_str(text + "])");
}

// The invariants of geo/edge_metadata.h that the column readers, capacity and
// confidence rely on, for a loaded state: keys ascending and unique, one value
// list per key starting with "" and without repeats, rows of one value index per
// key, each within its key's values, and every edge naming a row (metadata
// without keys has no rows; its edges name none).
void require_metadata_tables(const EdgeMetadata& md) {
    // The later checks index and divide by what the earlier ones have established, so their order
    // matters: the value lists are counted before values[k] is read, the case without keys returns
    // before keys becomes a divisor, and the rows must be whole before row_count is derived from
    // them. A failure leaves as std::invalid_argument, which pybind11 turns into ValueError.
    const std::size_t keys = md.keys.size();
    // Comparing neighbours is enough because strict order is transitive: bridge, highway, name
    // passes, while highway, highway fails since neither is less than the other. Starting at 1
    // lets zero or one key pass without a comparison and keeps k - 1 from wrapping.
    for (std::size_t k = 1; k < keys; ++k)
        if (!(md.keys[k - 1] < md.keys[k])) throw std::invalid_argument("keys must be ascending and unique");
    // The loops below read md.values[k] and md.values[i % keys] for k up to keys - 1, so a shorter
    // list of lists would be read past its end.
    if (md.values.size() != keys)
        throw std::invalid_argument(std::to_string(md.values.size()) + " value lists for " + std::to_string(keys) +
                                    " keys");
    // Index 0 of a key's values has to be the empty string, the value that column readers give for
    // an edge without the tag. The emptiness test comes first because values[0] does not exist in
    // an empty list.
    for (std::size_t k = 0; k < keys; ++k) {
        const std::vector<std::string>& values = md.values[k];
        if (values.empty() || !values[0].empty())
            throw std::invalid_argument("the values of key " + std::to_string(k) + " must start with \"\"");
        // Sorts views instead of the strings themselves: the stored order must stay as it is,
        // since the entries of rows are positions in it. The views borrow from md.values, which
        // does not change during the check.
        std::vector<std::string_view> sorted(values.begin(), values.end());
        // Sorting brings equal values next to each other, so one pass over neighbours finds a
        // repeat: "", "primary", "service", "primary" sorts to "", "primary", "primary",
        // "service", and the second and third entries match.
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw std::invalid_argument("the values of key " + std::to_string(k) + " repeat a value");
    }
    // Has to return before the code below, which takes a remainder and a quotient by keys; both
    // are undefined for zero. Without keys there is no table to name a row of, so edge_row is left
    // unread here.
    if (keys == 0) {
        if (!md.rows.empty()) throw std::invalid_argument("rows without keys");
        return;
    }
    // The rows lie one after another in a single flat vector, with one entry per key. With 3 keys,
    // 6 entries are 2 rows, while 7 would leave a row of one entry and are refused.
    if (md.rows.size() % keys != 0)
        throw std::invalid_argument(std::to_string(md.rows.size()) + " row entries are no whole number of rows of " +
                                    std::to_string(keys) + " keys");
    // Position i belongs to row i / keys and key i % keys: with 3 keys, entry 4 is row 1, key 1.
    // Its number is a position in that key's values, so for a key with 5 values 4 is the highest
    // that passes.
    for (std::size_t i = 0; i < md.rows.size(); ++i)
        if (md.rows[i] >= md.values[i % keys].size())
            throw std::invalid_argument("row " + std::to_string(i / keys) + " names value " +
                                        std::to_string(md.rows[i]) + " of key " + std::to_string(i % keys) +
                                        ", which has " + std::to_string(md.values[i % keys].size()));
    // The division is exact after the remainder check. With 6 entries and 3 keys it gives 2, so
    // edges may name row 0 or 1; with keys but no rows it gives 0, and then a single edge is
    // enough to fail.
    const std::size_t row_count = md.rows.size() / keys;
    for (std::size_t e = 0; e < md.edge_row.size(); ++e)
        if (md.edge_row[e] >= row_count)
            throw std::invalid_argument("edge " + std::to_string(e) + " names row " + std::to_string(md.edge_row[e]) +
                                        " of " + std::to_string(row_count));
}

// The distinct values per key as lists of bytes (they need not be UTF-8).
py::object metadata_values_state(const EdgeMetadata& md) {
    // The list is created at full length and then filled by position, so its order is that of
    // md.keys. The indices in rows depend on the order inside the inner lists too, and nothing is
    // sorted or merged on the way out.
    py::list out(md.values.size());
    for (std::size_t k = 0; k < md.values.size(); ++k) out[k] = record_detail::save_value(md.values[k]);
    // Hands the list's reference over to the more general return type instead of taking a second
    // one.
    return std::move(out);
}

// Counterpart of metadata_values_state: rebuilds the lists in the order they were saved. It does
// not compare their number with the keys or look for repeats; require_metadata_tables does that
// once the tables can be seen together.
void load_metadata_values(EdgeMetadata& md, py::handle value) {
    const py::list lists = geo_state::list_from(value, "EdgeMetadata", "values");
    // Clearing first makes the result depend on the state alone, as the loop appends to whatever
    // the vector holds.
    md.values.clear();
    md.values.reserve(lists.size());
    for (py::handle list : lists)
        md.values.push_back(record_detail::load_value<std::vector<std::string>>(list, "EdgeMetadata", "values"));
}

// A class -> number map of a config: a dict attribute, and in the state (class
// bytes, number) pairs in byte order, so that equal configs pickle to equal bytes
// whatever order their hash maps happen to iterate in.
template <typename Config, SpeedMap Config::*member>
SpeedMap get_map(const Config& config) {
    // Returns a copy of the map, so what Python receives is detached from the config. Changing an
    // entry of it leaves the config as it was; a change takes effect when the whole map is
    // assigned back through set_map.
    return config.*member;
}
template <typename Config, SpeedMap Config::*member>
void set_map(Config& config, SpeedMap map) {
    // The map arrives by value, already converted from the Python dict, and replaces the old one
    // entirely: classes absent from the new map are gone and are not merged in from the previous
    // one.
    config.*member = std::move(map);
}
template <typename Config, SpeedMap Config::*member>
py::object save_map(const Config& config) {
    // Used for the pickled state in place of get_map, whose result would carry the iteration order
    // of the hash map. load_map reads the pairs back.
    return geo_state::text_map_to_pairs(config.*member);
}
template <typename Config, SpeedMap Config::*member, const char* field>
void load_map(Config& config, py::handle value) {
    // Derives the Python-facing class name from the native one, so that one template serves
    // several configs. In nubrix::CapacityConfig the last colon is at index 7, and the text from
    // index 8 on is CapacityConfig. For a name without a colon rfind returns npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    const std::string native = py::type_id<Config>();  // nubrix::CapacityConfig
    config.*member = geo_state::text_map_from_pairs<SpeedMap>(value, native.substr(native.rfind(':') + 1), field);
}
// Named arrays rather than literals at the point of use: a string literal cannot be a template
// argument, while an array with static storage can. Each text equals the field name given to the
// matching state entry, so the two have to change together.
constexpr char kPerLane[] = "per_lane_capacity";
constexpr char kDefaultLanes[] = "default_lanes";
constexpr char kSpeedProfile[] = "speed_profile";

// The column of key k as a new list. Each distinct value becomes one Python
// string, which the entries of every edge carrying it share; bytes that are not
// UTF-8 (a Latin-1 extract) become U+FFFD.
// A read-only int64 array viewing `values`, which `owner` (the result holding them)
// keeps alive: results never change, so the view stays valid.
py::array_t<int64_t> id_view(const std::vector<int64_t>& values, py::handle owner) {
    // Passing an owner makes the pybind11 array borrow the vector's memory and hold a reference to
    // that owner; without one the constructor would copy the data. The vector must therefore not
    // be resized or reassigned while a view exists.
    py::array_t<int64_t> view(static_cast<py::ssize_t>(values.size()), values.data(), owner);
    // pybind11 marks an array over borrowed memory as writeable unless its owner is itself an
    // array. Clearing the flag here, before the array is handed out, stops ordinary NumPy
    // assignments from changing the ids inside the result.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

// Converts the distinct values first and then does one lookup per edge, so the text conversion is
// paid per value and not per edge. A column of 100,000 edges with 14 different highway values
// makes 14 strings and 100,000 references to them.
py::typing::List<py::str> column_list(const EdgeMetadata& metadata, std::size_t k) {
    // The missing key has to be caught before k is used as an index. An empty list is the answer
    // of get; __getitem__ tests for npos itself and does not get here with it.
    if (k == EdgeMetadata::npos) return py::typing::List<py::str>();
    std::vector<py::object> values;
    values.reserve(metadata.values[k].size());
    for (const std::string& value : metadata.values[k]) values.push_back(lossy_str(value));
    const std::size_t m = metadata.edge_count();
    py::typing::List<py::str> out(m);
    for (std::size_t e = 0; e < m; ++e) {
        // A borrowed pointer: the values vector keeps its own reference until the function
        // returns.
        PyObject* value = values[metadata.value_index(k, e)].ptr();
        // PyList_SET_ITEM takes over a reference, so each slot needs one of its own. Without the
        // increment the list and the vector would both release the same reference, and strings
        // still in use would be freed. The macro also drops no previous entry, which fits here
        // because the slots of a new list are empty.
        Py_INCREF(value);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(e), value);
    }
    return out;
}

}  // namespace

// Binds the score container and the two ways to get one: estimated from OSM tags, or taken from
// numbers computed elsewhere. Both end in the same EdgeConfidence type, so users of the scores
// need not know which way was taken.
void register_confidence_api(py::module_& m) {
    // The scores property returns the vector by value, so Python works on a copy and
    // weight_multiplier keeps reading the original scores. By its formula a score of 0.75 gives
    // the factor 1.25, and a score of 0 would double the weight.
    result_class<EdgeConfidence>(m, "EdgeConfidence",
        "Per-edge confidence in how well each edge is described by its source data.")
        .def_property_readonly("scores", [](const EdgeConfidence& c) { return c.scores; },
                               "One confidence score per CSR edge, in [0, 1] (1.0 fully trusted).")
        .def("weight_multiplier", &EdgeConfidence::weight_multiplier, py::arg("edge_index"),
             "Factor by which an edge's weight grows for its lack of confidence.\n\n"
             "Parameters\n"
             "----------\n"
             "edge_index : int\n"
             "    A CSR edge index.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The factor for the edge's weight: 2 - score (1.0 for a fully trusted edge); 1.0 for an index past "
             "the scores.")
        .state("scores", &EdgeConfidence::scores);

    // Metadata cannot change from Python, so it is read in place.
    m.def(
        "estimate_osm_confidence",
        [](const ArrayGraph& graph, const EdgeMetadata& metadata) {
            // The inner lambda captures by reference, which holds because the call ends before
            // this one returns and the caller's arguments keep both objects alive until then. The
            // result is a native value and becomes a Python object after the lock is held again.
            return without_gil([&] { return estimate_osm_confidence(graph, metadata); });
        },
        py::arg("graph"), py::arg("metadata"), "Estimate per-edge confidence from OSM metadata heuristics"
        "\n\nScores in [0.2, 1.0] from OSM tags: 0.2, or 0.45 for a road of class secondary or better; +0.2 with a "
        "name, +0.15 with a surface, +0.1 with lanes and +0.1 with a maxspeed, clamped to [0, 1].\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The road graph.\n"
        "metadata : EdgeMetadata\n"
        "    Its metadata from load_osm_graph_with_metadata.\n\n"
        "Returns\n"
        "-------\n"
        "EdgeConfidence\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If metadata does not have one entry per edge of graph.");
    m.def(
        "confidence_from_array",
        [](const RealListIn& values) {
            // Runs with the interpreter lock held throughout, since the numbers are read from a
            // Python object. The function and parameter names are passed along with the values to
            // the checked read.
            return confidence_from_array(checked_reals(values.object, {"confidence_from_array", "values"}));
        },
        py::arg("values"),
        "Create EdgeConfidence from a flat array"
        "\n\nParameters\n"
        "----------\n"
        "values : sequence of float\n"
        "    One score per CSR edge, computed elsewhere.\n\n"
        "Returns\n"
        "-------\n"
        "EdgeConfidence");
}

// Registers the profiles, the load settings, the tag table and the two basic loaders. EdgeMetadata
// comes before load_osm_graph_with_metadata, so that the function's generated signature can show
// the Python type name; pybind11 writes signatures at the moment of definition.
void register_osm_api(py::module_& m) {
    // No instances: a namespace for the built-in profiles.
    result_class<SpeedProfile>(m, "SpeedProfile",
        "Built-in speed profiles: which OSM highway classes are roads, and their free-flow speed in km/h. A "
        "namespace of static methods; it has no instances.")
        .def_static("car", &SpeedProfile::car,
                    "The car speed profile.\n\n"
                    "Returns\n"
                    "-------\n"
                    "dict of str to float\n"
                    "    The 14 highway classes driven by car and their speeds in km/h, motorway (110) down to "
                    "living_street (10).");

    // The path reads back as the str os.fsdecode gives, so a name that is not
    // UTF-8 round-trips.
    config_class<OSMConfig>(m, "OSMConfig",
        "Settings of an OpenStreetMap road-graph load: the file, the speed profile and whether two-way roads get "
        "both directions.")
        .def(py::init<>())
        .def_property(
            "pbf_path", [](const OSMConfig& c) { return py::str(py::cast(FsPath{c.pbf_path})); },
            [](OSMConfig& c, const FsPath& path) { c.pbf_path = path.value; },
            "Path of the OSM file (PBF, OSM XML, OPL or O5M, plain, gzip or bzip2, by its suffix). Default empty.")
        .state("pbf_path", &OSMConfig::pbf_path)
        .def_property("speed_profile", &get_map<OSMConfig, &OSMConfig::speed_profile>,
                      &set_map<OSMConfig, &OSMConfig::speed_profile>,
                      "highway tag value -> free-flow speed in km/h; ways of other classes are not roads. Speeds "
                      "must be finite and > 0. Default empty; see SpeedProfile.car().")
        .state("speed_profile", &save_map<OSMConfig, &OSMConfig::speed_profile>,
               &load_map<OSMConfig, &OSMConfig::speed_profile, kSpeedProfile>)
        .def_readwrite("bidirectional", &OSMConfig::bidirectional,
                       "Whether a two-way road gets an edge in each direction. Default True.");

    // The path and the profile arrive as native copies, so nothing Python can
    // change is read while the lock is released.
    m.def(
        "load_osm_graph",
        [](FsPath pbf_path, SpeedMap speed_profile) {
            // Both arguments are already native copies owned by this call, so they are moved into
            // the config instead of being copied again.
            OSMConfig config;
            config.pbf_path = std::move(pbf_path.value);
            config.speed_profile = std::move(speed_profile);
            // This entry point has no parameter for the direction setting and fixes it to both
            // directions; load_osm_graph_with_metadata and load_osm_network let the caller choose.
            config.bidirectional = true;
            // Just the native load runs without the lock. The GraphPtr is made from its result
            // outside the lambda, when the lock is held again.
            return GraphPtr(without_gil([&] { return load_osm_graph(config); }));
        },
        py::arg("pbf_path"), py::arg("speed_profile"), "Load a road network from an OSM .pbf file"
        "\n\nOne node per OSM node that ends a kept road segment, one edge per direction of travel along each segment, "
        "weighted by free-flow travel time in seconds (haversine length / speed), and one (lat, lon) per node. A "
        "road is one-way for oneway=yes/1/true and for motorways.\n\n"
        "Parameters\n"
        "----------\n"
        "pbf_path : str or os.PathLike\n"
        "    The OSM file (PBF, OSM XML, OPL or O5M, plain, gzip or bzip2, by its suffix).\n"
        "speed_profile : dict of str to float\n"
        "    highway tag value -> speed in km/h (for instance SpeedProfile.car()); each must be finite and > 0.\n\n"
        "Returns\n"
        "-------\n"
        "Graph\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the path names no local file (\"\", \"-\" or a URL), a speed is not finite and > 0, or a coordinate "
        "in the file does not read.\n"
        "RuntimeError\n"
        "    If the file cannot be read, is damaged, or a way references a node missing from it.");

    // The state keeps the tables as they are (bytes for the texts, arrays for the
    // indices), checked on load as the loader builds them.
    result_class<EdgeMetadata>(m, "EdgeMetadata",
        "Per-edge OSM tags of a road graph loaded by load_osm_graph_with_metadata, in CSR edge order. `key in "
        "metadata` and `metadata[key]` (KeyError for an unknown key) work as for a dict of columns.")
        .def_property_readonly(
            "keys", [](const EdgeMetadata& md) { return lossy_str_list(md.keys); },
            "Available tag keys, e.g. ['bridge', 'highway', 'lanes', 'maxspeed', 'name', ...]."
            "\n\nSorted by byte value, unique.")
        .def(
            "get", [](const EdgeMetadata& md, const std::string& key) { return column_list(md, md.key_index(key)); },
            py::arg("key"),
            "Per-edge values for `key` in CSR edge order (empty string where the tag is absent on "
            "that edge). Returns an empty list if no edge carries the key.")
        .def("has", &EdgeMetadata::has, py::arg("key"),
             "Whether a tag key is stored.\n\n"
             "Parameters\n"
             "----------\n"
             "key : str\n"
             "    A tag key.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when the key is stored (the same as `key in metadata`).")
        .def("__contains__", &EdgeMetadata::has, py::arg("key"))
        .def(
            "__getitem__",
            [](const EdgeMetadata& md, const std::string& key) {
                // The lookup is done once, and the same index serves both the missing-key test and
                // the column.
                const std::size_t k = md.key_index(key);
                // column_list would answer npos with an empty list, which a caller could not tell
                // from the column of a graph without edges. Subscripting raises KeyError instead,
                // while get keeps the lenient answer.
                if (k == EdgeMetadata::npos) throw py::key_error(key);
                return column_list(md, k);
            },
            py::arg("key"))
        .def("__repr__", &metadata_repr)
        .state("keys", &EdgeMetadata::keys)
        .state("values", &metadata_values_state, &load_metadata_values)
        .state("rows", &EdgeMetadata::rows)
        .state("edge_row", &EdgeMetadata::edge_row)
        .added_state("graph_fingerprint", &EdgeMetadata::graph_fingerprint)
        .check_state(&require_metadata_tables);

    // The default profile is converted when the function is registered, so SpeedProfile::car()
    // runs once and not per call. Each call then converts that dict into a fresh SpeedMap, so
    // moving from the parameter below cannot empty the default.
    m.def(
        "load_osm_graph_with_metadata",
        [](FsPath pbf_path, SpeedMap speed_profile, bool bidirectional) -> py::tuple {
            OSMConfig config;
            config.pbf_path = std::move(pbf_path.value);
            config.speed_profile = std::move(speed_profile);
            config.bidirectional = bidirectional;
            // Graph and tags come from one load and share the edge order: entry e of a metadata
            // column describes CSR edge e of this graph. Pairing the metadata with a graph loaded
            // under another profile or direction setting would break that match.
            OsmGraphWithMetadata loaded =
                without_gil([&] { return load_osm_graph_with_metadata(config); });
            // Both parts are moved out of the local result, so the tag tables are not copied on
            // their way into the tuple. Nothing may read loaded after this line.
            return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.metadata));
        },
        py::arg("pbf_path"), py::arg("speed_profile") = SpeedProfile::car(),
        py::arg("bidirectional") = true,
        "Load an OSM .pbf, returning (Graph, EdgeMetadata). The metadata preserves per-edge OSM tags "
        "(highway, lanes, maxspeed, name, surface, bridge, tunnel, ref) in CSR edge order, aligned "
        "with Graph.to_coo()."
        "\n\nParameters\n"
        "----------\n"
        "pbf_path : str or os.PathLike\n"
        "    The OSM file.\n"
        "speed_profile : dict of str to float\n"
        "    highway tag value -> speed in km/h (default SpeedProfile.car()).\n"
        "bidirectional : bool\n"
        "    Whether a two-way road gets an edge in each direction (default True).\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, EdgeMetadata)\n"
        "    The same graph as load_osm_graph and its tags.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the path names no local file or a speed is not finite and > 0.\n"
        "RuntimeError\n"
        "    If the file cannot be read or is damaged.");
}

// Binds a result that keeps graph, ids and tags together, and the loader that fills it. The id
// arrays are views into the result, so holding one of them keeps the whole network in memory,
// graph included.
void register_osm_network_api(py::module_& m) {
    result_class<OsmNetwork>(m, "OSMNetwork",
        "Result of load_osm_network: a road graph in OSM identity, with the OSM node id of every node and the OSM way "
        "id of every edge, its tags when read, and how many ways a clipped extract lost nodes from.")
        .def_property_readonly("graph", [](const OsmNetwork& r) { return r.graph; },
                               "The road graph, as load_osm_graph_with_metadata gives it.")
        .def_property_readonly(
            "metadata",
            [](const OsmNetwork& r) -> py::object {
                // The flag separates tags that were not read from tags that were read but are
                // empty; the metadata member exists in both cases and cannot tell them apart. When
                // present, py::cast of this lvalue makes a copy, so each access creates a new
                // EdgeMetadata; code that reads several columns does better to keep the object.
                if (!r.has_metadata) return py::none();
                return py::cast(r.metadata);
            },
            "The per-edge tags (an EdgeMetadata, in CSR edge order), or None when they were not read.")
        .def_property_readonly(
            "node_ids", [](py::handle self) { return id_view(self.cast<const OsmNetwork&>().node_ids, self); },
            "Per node: its OSM node id, as a read-only NumPy array of int64 (ascending: nodes are numbered in id "
            "order). The ids osmnx gives the same nodes.")
        .def_property_readonly(
            "way_ids", [](py::handle self) { return id_view(self.cast<const OsmNetwork&>().way_ids, self); },
            "Per CSR edge (aligned with Graph.to_coo()): the OSM id of the way the edge lies on, as a read-only NumPy "
            "array of int64. Both directions of a two-way road, and every piece of a cut way, keep the way's id.")
        .state(
            "graph", [](const OsmNetwork& r) { return py::cast(r.graph); },
            [](OsmNetwork& r, py::handle value) { r.graph = geo_state::graph_from(value, false, "OSMNetwork", "graph"); })
        .state("has_metadata", &OsmNetwork::has_metadata)
        .state("metadata", &OsmNetwork::metadata)
        .state("node_ids", &OsmNetwork::node_ids)
        .state("way_ids", &OsmNetwork::way_ids)
        .def_readonly("ways_cut", &OsmNetwork::ways_cut,
                      "Road ways that reference nodes missing from the file and were cut into their runs of present "
                      "nodes (0 unless cut_clipped_ways).")
        .def_readonly("ways_dropped", &OsmNetwork::ways_dropped,
                      "Road ways that reference nodes missing from the file and kept no two present nodes in a row, "
                      "so gave no edge (0 unless cut_clipped_ways).")
        .check_state([](const OsmNetwork& r) {
            // Ties the separately stored parts back together, and so needs the graph to be set
            // before it runs. For a graph of 3 nodes and 4 edges, there must be 3 node ids, 4 way
            // ids and, if tags were read, metadata of 4 edges.
            const std::size_t n = r.graph->node_count();
            const std::size_t m = r.graph->edge_count();
            if (r.node_ids.size() != n)
                throw std::invalid_argument(std::to_string(r.node_ids.size()) + " node ids for a graph of " +
                                            std::to_string(n) + " nodes");
            if (r.way_ids.size() != m)
                throw std::invalid_argument(std::to_string(r.way_ids.size()) + " way ids for a graph of " +
                                            std::to_string(m) + " edges");
            // Without tags the metadata's size is not compared, since the property then answers
            // None and does not look at the member.
            if (r.has_metadata && r.metadata.edge_count() != m)
                throw std::invalid_argument("metadata of " + std::to_string(r.metadata.edge_count()) +
                                            " edges for a graph of " + std::to_string(m) + " edges");
        });

    // The options after speed_profile are keyword-only: three of them are booleans, and by
    // position they could be swapped without an error.
    m.def(
        "load_osm_network",
        [](FsPath pbf_path, SpeedMap speed_profile, bool bidirectional, bool metadata, bool cut_clipped_ways,
           const ProgressIn& progress) {
            OSMConfig config;
            config.pbf_path = std::move(pbf_path.value);
            config.speed_profile = std::move(speed_profile);
            config.bidirectional = bidirectional;
            // Going by the documented rule, a way over nodes 1, 2, x, 3, 4 with x missing is cut
            // into the runs 1-2 and 3-4 and counts once in ways_cut. A way over 1, x, 2 has no two
            // present nodes in a row and counts in ways_dropped. With the option off, either way
            // makes the load fail.
            config.cut_clipped_ways = cut_clipped_ways;
            // The nesting matters: with_progress receives the Python progress argument while the
            // lock is held, and the lock is released inside it, around the native load alone.
            // Whether to read tags is passed as an argument of the load and is not part of the
            // config.
            return with_progress(progress, "load_osm_network",
                                 [&] { return without_gil([&] { return load_osm_network(config, metadata); }); });
        },
        py::arg("pbf_path"), py::arg("speed_profile") = SpeedProfile::car(), py::kw_only(),
        py::arg("bidirectional") = true, py::arg("metadata") = true, py::arg("cut_clipped_ways") = false,
        py::arg("progress") = py::none(),
        "Load a road network from an OSM file with the OSM ids of its nodes and ways."
        "\n\nThe graph (and tags) of load_osm_graph_with_metadata, with the OSM node id of every node and the OSM way "
        "id of every edge, so that the network joins osmnx's graph of the same file (osmnx names nodes by their "
        "OSM ids too). nubrix.Network.from_osm reads a file this way.\n\n"
        "Parameters\n"
        "----------\n"
        "pbf_path : str or os.PathLike\n"
        "    The OSM file (PBF, OSM XML, OPL or O5M, plain, gzip or bzip2, by its suffix).\n"
        "speed_profile : dict of str to float\n"
        "    highway tag value -> speed in km/h (default SpeedProfile.car()).\n"
        "bidirectional : bool\n"
        "    Whether a two-way road gets an edge in each direction (default True).\n"
        "metadata : bool\n"
        "    Whether to read the way tags too (default True).\n"
        "cut_clipped_ways : bool\n"
        "    Load an extract whose ways reference nodes it does not hold (a box cut with osmium extract --strategy "
        "simple, most city downloads): each road way is cut into its runs of present nodes, and a way with no two "
        "present nodes in a row is dropped; ways_cut and ways_dropped count them. Default False: such a way fails "
        "the load, as in load_osm_graph.\n\n"
        "Returns\n"
        "-------\n"
        "OSMNetwork\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the path names no local file (\"\", \"-\" or a URL), a speed is not finite and > 0, or a coordinate "
        "in the file does not read.\n"
        "RuntimeError\n"
        "    If the file cannot be read, is damaged, or (without cut_clipped_ways) a way references a node missing "
        "from it.");
}

// CapacityConfig has to be registered before estimate_capacity is defined: the default argument is
// a CapacityConfig turned into a Python object at definition time, and pybind11 refuses that for a
// type it does not know yet.
void register_capacity_api(py::module_& m) {
    // Both maps are read as copies, so overriding one class takes three steps in Python: read the
    // map, change the entry, assign the map back. A config made with the plain constructor has
    // empty maps, so by the documented rule classes get fallback_capacity until values are filled
    // in; hcm() returns a filled one.
    config_class<CapacityConfig>(m, "CapacityConfig",
        "The road capacity model of estimate_capacity: a per-lane capacity and an assumed lane count per OSM "
        "highway class, in passenger-car equivalents per hour (PCE/hour).")
        .def(py::init<>())
        .def_property("per_lane_capacity", &get_map<CapacityConfig, &CapacityConfig::per_lane_capacity>,
                      &set_map<CapacityConfig, &CapacityConfig::per_lane_capacity>,
                      "PCE/hour/lane by OSM highway class (overridable / sweepable)."
                      "\n\nDefault empty; CapacityConfig.hcm() fills the 14 road classes.")
        .state("per_lane_capacity", &save_map<CapacityConfig, &CapacityConfig::per_lane_capacity>,
               &load_map<CapacityConfig, &CapacityConfig::per_lane_capacity, kPerLane>)
        .def_property("default_lanes", &get_map<CapacityConfig, &CapacityConfig::default_lanes>,
                      &set_map<CapacityConfig, &CapacityConfig::default_lanes>,
                      "Assumed lane count by highway class when the `lanes` tag is absent."
                      "\n\nDefault empty; a class missing here counts one lane.")
        .state("default_lanes", &save_map<CapacityConfig, &CapacityConfig::default_lanes>,
               &load_map<CapacityConfig, &CapacityConfig::default_lanes, kDefaultLanes>)
        .def_readwrite("fallback_capacity", &CapacityConfig::fallback_capacity,
                       "Capacity for unmapped highway classes."
                       "\n\nUnit: PCE/hour. Default 600.0.")
        .def_static("hcm", &CapacityConfig::hcm,
                    "Citable HCM-style defaults (motorway ~2200 down to service ~400 PCE/h/lane)."
                    "\n\nReturns\n"
                    "-------\n"
                    "CapacityConfig\n"
                    "    Highway Capacity Manual style values for the 14 OSM road classes.");

    m.def(
        "estimate_capacity",
        [](const EdgeMetadata& metadata, const CapacityConfig& config) {
            // The copy includes both maps, so no part of the native run looks at the Python-owned
            // object. The metadata needs no copy, as its binding offers no setter.
            const CapacityConfig copy = config;  // Python may change the object while the lock is released
            // By the documented formula, a lanes tag of 3 and a per-lane value of 2000 give 6000
            // PCE/hour for the edge. A class missing from per_lane_capacity gets fallback_capacity
            // as it stands, not multiplied by lanes.
            return without_gil([&] { return estimate_capacity(metadata, copy); });
        },
        py::arg("metadata"), py::arg("config") = CapacityConfig::hcm(),
          "Per-edge capacity (PCE/hour) in CSR edge order (aligned with Graph.to_coo()): lanes x "
          "per-lane-capacity(highway class). Feed the result into fragility ranking as an "
          "edge_capacity array. The constants are a disclosed, sweepable assumption."
          "\n\nParameters\n"
          "----------\n"
          "metadata : EdgeMetadata\n"
          "    The road graph's metadata; its highway and lanes tags are read.\n"
          "config : CapacityConfig\n"
          "    The capacity model (default CapacityConfig.hcm()).\n\n"
          "Returns\n"
          "-------\n"
          "list of float\n"
          "    One capacity per CSR edge in PCE/hour: lanes x per-lane capacity of the class (a usable lanes tag, "
          "else default_lanes, else one lane); fallback_capacity for a class not in per_lane_capacity. Empty "
          "without a highway column.");
}

}  // namespace nubrix::python
