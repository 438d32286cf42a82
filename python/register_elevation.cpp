// Elevation data and closure risk.
#include "python/binding.h"

#include <pybind11/typing.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "geo/closure_risk.h"
#include "geo/elevation.h"
#include "python/geo_state.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

namespace {

// Classification costs tens of nanoseconds per edge; from this many edges on the
// call is long enough (milliseconds) to let other Python threads run meanwhile.
constexpr std::size_t kReleaseLockFromEdges = std::size_t{1} << 16;

// The tiers as a new list. Each tier value present becomes one enum object that
// every entry of that tier shares (the objects are immutable), instead of one
// new object per edge.
py::typing::List<ClosureRiskTier> tier_list(const ClosureRiskData& risk) {
    // One slot for every possible uint8_t, so the index below stays in range whatever byte a tier
    // holds. A default py::object is null, which marks a tier not met yet. On return the array
    // drops its own references, and the list keeps the ones it was given.
    std::array<py::object, 256> objects;
    const std::size_t m = risk.edge_tiers.size();
    // The list gets its full length at once, with null slots that the loop fills. No Python code
    // may see it before the last slot is set. With no edges the loop is skipped and the result is
    // an empty list.
    py::typing::List<ClosureRiskTier> out(m);
    for (std::size_t e = 0; e < m; ++e) {
        // Must be a reference to the slot, not a copy: the assignment on the next line has to
        // reach the cache, or a new object would be made for every edge again.
        py::object& value = objects[static_cast<uint8_t>(risk.edge_tiers[e])];
        // Runs at the first edge of a tier. For the tiers LOW, SEVERE, LOW it makes two objects,
        // and entries 0 and 2 of the list are the same one.
        if (!value) value = py::cast(risk.edge_tiers[e]);
        // PyList_SET_ITEM takes over a reference and neither checks bounds nor releases an old
        // item, which suits a new list whose slots are still null. inc_ref creates the reference
        // that the list takes. Without it the list and the cache would share one count, and the
        // cache's release on return would leave the list pointing at freed objects.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(e), value.inc_ref().ptr());
    }
    return out;
}

}  // namespace

// Registers ElevationData before the functions that take or return it, so their signatures show
// its Python name. Records come from three sources: an array, SRTM tiles or a saved file. They
// then go to save_elevation or to classify_closure_risk. Path and number arguments are converted
// while the lock is held, and the file work follows without it.
void register_elevation_api(py::module_& m) {
    // Any array of heights is a valid state, as any count of values is a valid
    // elevation file: the record has no node count of its own, its methods treat
    // ids past the data as missing, and classify_closure_risk checks the length
    // against its graph.
    result_class<ElevationData>(m, "ElevationData",
        "One height per node of the graph it was made for, in meters; NaN means no elevation. Entries past its "
        "length count as missing.")
        .def_property_readonly("node_elevation", [](const ElevationData& e) { return e.node_elevation; },
                               "Per node: its elevation in meters, NaN where unknown.")
        .def("has_elevation",
             [](const ElevationData& e, const NodeIdIn& node) {
                 // The id is checked before the C++ method runs, with the method and argument
                 // names passed along to identify the input. An id that passes but lies past the
                 // data is not an error here: it gives False.
                 return e.has_elevation(node.checked("has_elevation", "node"));
             },
             py::arg("node"),
             "Whether a node has a known elevation.\n\n"
             "Parameters\n"
             "----------\n"
             "node : int\n"
             "    A node id.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when the node has an entry that is not NaN.")
        .def("edge_max_elevation",
             [](const ElevationData& e, const NodeIdIn& u, const NodeIdIn& v) {
                 // Heights 850 and 1210 give 1210, and 850 with NaN gives 850. C++ leaves the
                 // order of the two checks open, so when both ids are bad, do not rely on which
                 // one is reported.
                 return e.edge_max_elevation(u.checked("edge_max_elevation", "u"), v.checked("edge_max_elevation", "v"));
             },
             py::arg("u"), py::arg("v"),
             "Elevation of the higher end of an edge.\n\n"
             "Parameters\n"
             "----------\n"
             "u, v : int\n"
             "    The edge's end nodes.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The higher end's elevation in meters, ignoring a NaN end; NaN when both ends are NaN or either id "
             "is past the data.")
        .state("node_elevation", &ElevationData::node_elevation)
        .added_state("coordinate_fingerprint", &ElevationData::coordinate_fingerprint);

    // Takes heights alone, with no graph, so nothing here can compare their number or their order
    // with nodes. Entry i is taken as the height of node i, and the caller has to supply them in
    // that order.
    m.def(
        "elevation_from_array",
        [](const RealListIn& elevations) {
            // Reads the Python object into native numbers, so it has to run with the lock held.
            // The braces name the function and the argument the values came from.
            return elevation_from_array(checked_reals(elevations.object, {"elevation_from_array", "elevations"}));
        },
        py::arg("elevations"),
        "Create ElevationData from a vector of per-node elevations"
        "\n\nParameters\n"
        "----------\n"
        "elevations : sequence of float\n"
        "    One height per node in meters (NaN for none), computed elsewhere.\n\n"
        "Returns\n"
        "-------\n"
        "ElevationData");

    // The graph and the elevation records cannot change from Python and the
    // paths arrive as native copies, so the file calls read and write with the
    // lock released: a tile is megabytes whatever the graph's size.
    m.def(
        "load_srtm_elevation",
        [](const ArrayGraph& graph, FsPath srtm_dir) {
            // The lambda may touch native data only, since no Python call is allowed without the
            // lock. It returns a C++ ElevationData, which pybind11 turns into a Python object
            // afterwards, with the lock held again. Capturing by reference works because the
            // arguments outlive the call.
            return without_gil([&] { return load_srtm_elevation(graph, srtm_dir); });
        },
        py::arg("graph"), py::arg("srtm_dir"), "Load SRTM HGT elevation data for graph nodes"
        "\n\nEach node is sampled bilinearly from the .hgt tile (1 or 3 arc-seconds) that contains it. A node without a "
        "coordinate, outside the valid range or in a tile whose file does not exist gets NaN.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "srtm_dir : str or os.PathLike\n"
        "    Directory of the tiles, named like N45W123.hgt.\n\n"
        "Returns\n"
        "-------\n"
        "ElevationData\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If srtm_dir is empty.\n"
        "RuntimeError\n"
        "    If the directory does not exist or is not a directory, or a tile cannot be read or has an unexpected "
        "size.");
    // Write side of the pair with load_elevation. The fingerprint goes into the file with the
    // heights, so a reloaded record can still be matched to the graph it was sampled for. A change
    // of the format has to be made on both sides.
    m.def(
        "save_elevation",
        [](const ElevationData& elevation, FsPath path) {
            // A failed write leaves this lambda as a C++ exception, which pybind11 turns into a
            // Python error. That step needs the lock, so it has to be held again by the time the
            // exception gets out.
            without_gil([&] { save_elevation(elevation, path); });
        },
        "Write elevations to an elevation file (\"NELV\", version 2: the heights, the coordinate fingerprint of "
        "the graph they were sampled for and a CRC-32 checksum) that load_elevation reads.\n\n"
        "Parameters\n"
        "----------\n"
        "elevation : ElevationData\n"
        "    The elevations.\n"
        "path : str or os.PathLike\n"
        "    The file, replaced if it exists.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be written.",
        py::arg("elevation"), py::arg("path"));
    // Same pattern as load_srtm_elevation: the path is already a native copy, the file is read and
    // checked without the lock, and the result becomes a Python object after the lock is back.
    m.def(
        "load_elevation", [](FsPath path) { return without_gil([&] { return load_elevation(path); }); },
        "Read an elevation file written by save_elevation.\n\n"
        "Parameters\n"
        "----------\n"
        "path : str or os.PathLike\n"
        "    The elevation file (\"NELV\", version 1 or 2).\n\n"
        "Returns\n"
        "-------\n"
        "ElevationData\n"
        "    From version 2 with the coordinate fingerprint it was saved with, so classify_closure_risk refuses "
        "it with a graph whose nodes lie elsewhere.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be opened, is not an elevation file of version 1 or 2, is truncated, or its "
        "checksum shows damage.",
        py::arg("path"));
}

// The order inside matters. The default for config in classify_closure_risk is turned into a
// Python object while the function is being bound, so ClosureRiskConfig must already be registered
// or the import fails. Call register_elevation_api earlier, so that the signature can name
// ElevationData.
void register_closure_api(py::module_& m) {
    // The members run from 0 (LOW) to 3 (SEVERE), and the pickling code below relies on SEVERE
    // being the highest. Under the documented rules with default thresholds, an edge with ends at
    // 1300 and 1600 m has x = 1600: rank 5 gives SEVERE, rank 3 gives HIGH, and rank 2 gives
    // MODERATE, because only the 900 m rule is left for it.
    bound_enum<ClosureRiskTier>(m, "ClosureRiskTier",
        "Winter closure risk of a road edge, from the elevation of its ends and its highway class.")
        .value("LOW", ClosureRiskTier::LOW,
               "Low risk.")
        .value("MODERATE", ClosureRiskTier::MODERATE,
               "Moderate risk: at or above moderate_elevation, or a minor road without elevation.")
        .value("HIGH", ClosureRiskTier::HIGH,
               "High risk: at or above high_elevation for a road of rank >= 3.")
        .value("SEVERE", ClosureRiskTier::SEVERE,
               "Severe risk: at or above severe_elevation for a road of rank >= 4.");

    // The road-class table is not exposed: Python gets it only through defaults().
    // It belongs to the state (and so to equality) all the same, as (class bytes,
    // rank) pairs in byte order, so that a pickled defaults() classifies alike.
    config_class<ClosureRiskConfig>(m, "ClosureRiskConfig",
        "Elevation thresholds and road-class ranks of classify_closure_risk; ClosureRiskConfig.defaults() adds the "
        "ranks of the OSM highway classes (a config made with ClosureRiskConfig() has none, so every class has rank "
        "5).")
        .def(py::init<>())
        .def_readwrite("moderate_elevation", &ClosureRiskConfig::moderate_elevation,
                       "At or above this elevation, in meters, every class is at least MODERATE. Default 900.0.")
        .def_readwrite("high_elevation", &ClosureRiskConfig::high_elevation,
                       "At or above this elevation, in meters, roads of rank >= 3 are HIGH. Default 1200.0.")
        .def_readwrite("severe_elevation", &ClosureRiskConfig::severe_elevation,
                       "At or above this elevation, in meters, roads of rank >= 4 are SEVERE. Default 1500.0.")
        .def_static("defaults", &ClosureRiskConfig::defaults,
                    "The default config, with the ranks of the OSM highway classes.\n\n"
                    "Returns\n"
                    "-------\n"
                    "ClosureRiskConfig\n"
                    "    The default thresholds with the ranks of the 14 OSM highway classes (motorway 0 ... "
                    "residential and unclassified 5, service and living_street 6).")
        .state(
            "class_ranks", [](const ClosureRiskConfig& c) { return geo_state::text_map_to_pairs(c.class_ranks); },
            [](ClosureRiskConfig& c, py::handle value) {
                // Replaces the whole table instead of merging into it, so ranks left from an
                // earlier state cannot survive a load. The class and field names tell which state
                // a malformed value belongs to. The getter writes pairs in a fixed order, so two
                // configs with equal ranks have equal states however their maps iterate.
                c.class_ranks = geo_state::text_map_from_pairs<RankMap>(value, "ClosureRiskConfig", "class_ranks");
            });

    // The tiers are saved as one uint8 array (one enum object per edge would cost
    // far more); a loaded value outside the four tiers is refused.
    result_class<ClosureRiskData>(m, "ClosureRiskData",
        "Result of classify_closure_risk: the closure risk tier of every edge.")
        .def_property_readonly("edge_tiers", &tier_list,
                               "One ClosureRiskTier per CSR edge.")
        .def("tier_fraction", &ClosureRiskData::tier_fraction, py::arg("tier"),
             "Share of the edges in one closure risk tier.\n\n"
             "Parameters\n"
             "----------\n"
             "tier : ClosureRiskTier\n"
             "    A tier.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    Share of the edges in that tier; 0.0 when there are no edges.")
        .state(
            "edge_tiers",
            [](const ClosureRiskData& risk) {
                // Copies the tiers one by one because a scoped enum does not convert to an integer
                // implicitly. At one byte per edge, a million edges take about 1 MB.
                std::vector<uint8_t> tiers(risk.edge_tiers.size());
                for (std::size_t e = 0; e < tiers.size(); ++e) tiers[e] = static_cast<uint8_t>(risk.edge_tiers[e]);
                return py::object(vector_to_array(tiers));
            },
            [](ClosureRiskData& risk, py::handle value) {
                // The values stay plain bytes until they have been checked; turning them into
                // tiers first would let an unnamed value into the record.
                const std::vector<uint8_t> tiers =
                    geo_state::vector_from<uint8_t>(value, "ClosureRiskData", "edge_tiers");
                // Sized before the loop, which writes by index. An empty array is accepted and
                // gives a record without edges.
                risk.edge_tiers.resize(tiers.size());
                for (std::size_t e = 0; e < tiers.size(); ++e) {
                    // The bytes are unsigned, so an upper bound is enough. For the array 0, 3, 4
                    // the loop stops at e = 2 with "edge 2 has tier 4, expected 0 to 3". A tier
                    // added above SEVERE needs both this comparison and the text changed.
                    if (tiers[e] > static_cast<uint8_t>(ClosureRiskTier::SEVERE))
                        bad_state("ClosureRiskData", "edge " + std::to_string(e) + " has tier " +
                                                         std::to_string(tiers[e]) + ", expected 0 to 3");
                    risk.edge_tiers[e] = static_cast<ClosureRiskTier>(tiers[e]);
                }
            })
        .graph_fingerprint_field(&ClosureRiskData::graph_fingerprint);

    // Labels and config arrive as copies, made while the lock is held.
    m.def(
        "classify_closure_risk",
        [](const ArrayGraph& graph, const ElevationData& elevation, std::vector<std::string> edge_labels,
           ClosureRiskConfig config) {
            // The limit is 65,536 edges: a graph with 65,535 still runs with the lock held, where
            // handing the lock over and taking it back would not pay off. Both branches make the
            // same call, so the result does not depend on the size.
            if (graph.edge_count() < kReleaseLockFromEdges)
                return classify_closure_risk(graph, elevation, edge_labels, std::move(config));
            // Moving from config is fine although it is captured by reference: it is this call's
            // own copy, and only one of the two branches runs. The conversion of the result to
            // Python waits until the lock is back.
            return without_gil([&] { return classify_closure_risk(graph, elevation, edge_labels, std::move(config)); });
        },
        py::arg("graph"), py::arg("elevation"), py::arg("edge_labels") = std::vector<std::string>{},
        py::arg("config") = ClosureRiskConfig::defaults(), "Classify closure risk tier for every edge"
        "\n\nThe tier of each edge, with x the higher elevation of its ends and its class rank, is the first rule that "
        "holds: x unknown -> MODERATE for rank >= 5, else LOW; x >= severe_elevation and rank >= 4 -> SEVERE; x >= "
        "high_elevation and rank >= 3 -> HIGH; x >= moderate_elevation -> MODERATE; otherwise LOW.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The road graph.\n"
        "elevation : ElevationData\n"
        "    Empty, or one height per node.\n"
        "edge_labels : sequence of str\n"
        "    Empty (every edge has rank 5, the default), or the highway class of each CSR edge.\n"
        "config : ClosureRiskConfig\n"
        "    Thresholds and class ranks (default ClosureRiskConfig.defaults()).\n\n"
        "Returns\n"
        "-------\n"
        "ClosureRiskData\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If edge_labels or elevation is neither empty nor one entry per edge or node.");
    // The defaults have to be given here, because default arguments in a C++ declaration are lost
    // when a function is bound through its pointer. The numbers in the argument names match the
    // tier values: 1 MODERATE, 2 HIGH, 3 SEVERE. With the defaults, LOW, MODERATE, HIGH, SEVERE
    // become 1.0, 1.0, 1.5, 3.0, so the first two cannot be told apart in the result unless
    // tier1_multiplier is changed.
    m.def("seasonal_weight_multipliers", &seasonal_weight_multipliers, py::arg("risk"),
          py::arg("tier1_multiplier") = 1.0, py::arg("tier2_multiplier") = 1.5, py::arg("tier3_multiplier") = 3.0,
          "Compute seasonal weight multipliers from closure risk tiers"
          "\n\nParameters\n"
          "----------\n"
          "risk : ClosureRiskData\n"
          "    The tiers of classify_closure_risk.\n"
          "tier1_multiplier : float\n"
          "    Factor for MODERATE edges (default 1.0).\n"
          "tier2_multiplier : float\n"
          "    Factor for HIGH edges (default 1.5).\n"
          "tier3_multiplier : float\n"
          "    Factor for SEVERE edges (default 3.0).\n\n"
          "Returns\n"
          "-------\n"
          "list of float\n"
          "    One weight factor per CSR edge; 1.0 for LOW.");
}

}  // namespace nubrix::python
