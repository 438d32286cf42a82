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

namespace nubrix::python {

namespace {

// Classification costs tens of nanoseconds per edge; from this many edges on the
// call is long enough (milliseconds) to let other Python threads run meanwhile.
constexpr std::size_t kReleaseLockFromEdges = std::size_t{1} << 16;

// The tiers as a new list. Each tier value present becomes one enum object that
// every entry of that tier shares (the objects are immutable), instead of one
// new object per edge.
py::typing::List<ClosureRiskTier> tier_list(const ClosureRiskData& risk) {
    std::array<py::object, 256> objects;
    const std::size_t m = risk.edge_tiers.size();
    py::typing::List<ClosureRiskTier> out(m);
    for (std::size_t e = 0; e < m; ++e) {
        py::object& value = objects[static_cast<uint8_t>(risk.edge_tiers[e])];
        if (!value) value = py::cast(risk.edge_tiers[e]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(e), value.inc_ref().ptr());
    }
    return out;
}

}  // namespace

void register_elevation_api(py::module_& m) {
    // Any array of heights is a valid state, as any count of values is a valid
    // elevation file: the record has no node count of its own, its methods treat
    // ids past the data as missing, and classify_closure_risk checks the length
    // against its graph.
    result_class<ElevationData>(m, "ElevationData")
        .def_property_readonly("node_elevation", [](const ElevationData& e) { return e.node_elevation; })
        .def("has_elevation", &ElevationData::has_elevation, py::arg("node"))
        .def("edge_max_elevation", &ElevationData::edge_max_elevation, py::arg("u"), py::arg("v"))
        .state("node_elevation", &ElevationData::node_elevation);

    m.def(
        "elevation_from_array",
        [](const RealListIn& elevations) {
            return elevation_from_array(checked_reals(elevations.object, {"elevation_from_array", "elevations"}));
        },
        py::arg("elevations"),
          "Create ElevationData from a vector of per-node elevations");

    // The graph and the elevation records cannot change from Python and the
    // paths arrive as native copies, so the file calls read and write with the
    // lock released: a tile is megabytes whatever the graph's size.
    m.def(
        "load_srtm_elevation",
        [](const ArrayGraph& graph, FsPath srtm_dir) {
            return without_gil([&] { return load_srtm_elevation(graph, srtm_dir); });
        },
        py::arg("graph"), py::arg("srtm_dir"), "Load SRTM HGT elevation data for graph nodes");
    m.def(
        "save_elevation",
        [](const ElevationData& elevation, FsPath path) {
            without_gil([&] { save_elevation(elevation, path); });
        },
        py::arg("elevation"), py::arg("path"));
    m.def(
        "load_elevation", [](FsPath path) { return without_gil([&] { return load_elevation(path); }); },
        py::arg("path"));
}

void register_closure_api(py::module_& m) {
    py::enum_<ClosureRiskTier>(m, "ClosureRiskTier")
        .value("LOW", ClosureRiskTier::LOW)
        .value("MODERATE", ClosureRiskTier::MODERATE)
        .value("HIGH", ClosureRiskTier::HIGH)
        .value("SEVERE", ClosureRiskTier::SEVERE);

    // The road-class table is not exposed: Python gets it only through defaults().
    // It belongs to the state (and so to equality) all the same, as (class bytes,
    // rank) pairs in byte order, so that a pickled defaults() classifies alike.
    config_class<ClosureRiskConfig>(m, "ClosureRiskConfig")
        .def(py::init<>())
        .def_readwrite("moderate_elevation", &ClosureRiskConfig::moderate_elevation)
        .def_readwrite("high_elevation", &ClosureRiskConfig::high_elevation)
        .def_readwrite("severe_elevation", &ClosureRiskConfig::severe_elevation)
        .def_static("defaults", &ClosureRiskConfig::defaults)
        .state(
            "class_ranks", [](const ClosureRiskConfig& c) { return geo_state::text_map_to_pairs(c.class_ranks); },
            [](ClosureRiskConfig& c, py::handle value) {
                c.class_ranks = geo_state::text_map_from_pairs<RankMap>(value, "ClosureRiskConfig", "class_ranks");
            });

    // The tiers are saved as one uint8 array (one enum object per edge would cost
    // far more); a loaded value outside the four tiers is refused.
    result_class<ClosureRiskData>(m, "ClosureRiskData")
        .def_property_readonly("edge_tiers", &tier_list)
        .def("tier_fraction", &ClosureRiskData::tier_fraction, py::arg("tier"))
        .state(
            "edge_tiers",
            [](const ClosureRiskData& risk) {
                std::vector<uint8_t> tiers(risk.edge_tiers.size());
                for (std::size_t e = 0; e < tiers.size(); ++e) tiers[e] = static_cast<uint8_t>(risk.edge_tiers[e]);
                return py::object(vector_to_array(tiers));
            },
            [](ClosureRiskData& risk, py::handle value) {
                const std::vector<uint8_t> tiers =
                    geo_state::vector_from<uint8_t>(value, "ClosureRiskData", "edge_tiers");
                risk.edge_tiers.resize(tiers.size());
                for (std::size_t e = 0; e < tiers.size(); ++e) {
                    if (tiers[e] > static_cast<uint8_t>(ClosureRiskTier::SEVERE))
                        bad_state("ClosureRiskData", "edge " + std::to_string(e) + " has tier " +
                                                         std::to_string(tiers[e]) + ", expected 0 to 3");
                    risk.edge_tiers[e] = static_cast<ClosureRiskTier>(tiers[e]);
                }
            });

    // Labels and config arrive as copies, made while the lock is held.
    m.def(
        "classify_closure_risk",
        [](const ArrayGraph& graph, const ElevationData& elevation, std::vector<std::string> edge_labels,
           ClosureRiskConfig config) {
            if (graph.edge_count() < kReleaseLockFromEdges)
                return classify_closure_risk(graph, elevation, edge_labels, std::move(config));
            return without_gil([&] { return classify_closure_risk(graph, elevation, edge_labels, std::move(config)); });
        },
        py::arg("graph"), py::arg("elevation"), py::arg("edge_labels") = std::vector<std::string>{},
        py::arg("config") = ClosureRiskConfig::defaults(), "Classify closure risk tier for every edge");
    m.def("seasonal_weight_multipliers", &seasonal_weight_multipliers, py::arg("risk"),
          py::arg("tier1_multiplier") = 1.0, py::arg("tier2_multiplier") = 1.5, py::arg("tier3_multiplier") = 3.0,
          "Compute seasonal weight multipliers from closure risk tiers");
}

}  // namespace nubrix::python
