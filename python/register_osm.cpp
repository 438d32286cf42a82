// OpenStreetMap loading, edge metadata, capacity and confidence.
#include "python/binding.h"

#include <pybind11/typing.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "geo/capacity.h"
#include "geo/confidence.h"
#include "geo/edge_metadata.h"
#include "loaders/osm.h"
#include "loaders/speed_profile.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

using SpeedMap = std::unordered_map<std::string, double>;

std::string metadata_repr(const EdgeMetadata& metadata) {
    std::string text = "EdgeMetadata(keys=[";
    for (std::size_t k = 0; k < metadata.keys.size(); ++k) {
        if (k > 0) text += ", ";
        text += "'" + metadata.keys[k] + "'";
    }
    return text + "])";
}

// The column of key k as a new list. Each distinct value becomes one Python
// string, which the entries of every edge carrying it share; the strings are made
// by the same conversion pybind11 applies to a std::string.
py::typing::List<py::str> column_list(const EdgeMetadata& metadata, std::size_t k) {
    if (k == EdgeMetadata::npos) return py::typing::List<py::str>();
    std::vector<py::object> values;
    values.reserve(metadata.values[k].size());
    for (const std::string& value : metadata.values[k]) values.push_back(py::cast(value));
    const std::size_t m = metadata.edge_count();
    py::typing::List<py::str> out(m);
    for (std::size_t e = 0; e < m; ++e) {
        PyObject* value = values[metadata.value_index(k, e)].ptr();
        Py_INCREF(value);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(e), value);
    }
    return out;
}

}  // namespace

void register_confidence_api(py::module_& m) {
    py::class_<EdgeConfidence>(m, "EdgeConfidence")
        .def_property_readonly("scores", [](const EdgeConfidence& c) { return c.scores; })
        .def("weight_multiplier", &EdgeConfidence::weight_multiplier, py::arg("edge_index"));

    m.def("estimate_osm_confidence", &estimate_osm_confidence, py::arg("graph"), py::arg("metadata"),
          "Estimate per-edge confidence from OSM metadata heuristics");
    m.def("confidence_from_array", &confidence_from_array, py::arg("values"),
          "Create EdgeConfidence from a flat array");
}

void register_osm_api(py::module_& m) {
    py::class_<SpeedProfile>(m, "SpeedProfile").def_static("car", &SpeedProfile::car);

    config_class<OSMConfig>(m, "OSMConfig")
        .def(py::init<>())
        .def_readwrite("pbf_path", &OSMConfig::pbf_path)
        .def_readwrite("speed_profile", &OSMConfig::speed_profile)
        .def_readwrite("bidirectional", &OSMConfig::bidirectional);

    // The path and the profile arrive as native copies, so nothing Python can
    // change is read while the lock is released.
    m.def(
        "load_osm_graph",
        [](std::string pbf_path, SpeedMap speed_profile) {
            OSMConfig config;
            config.pbf_path = std::move(pbf_path);
            config.speed_profile = std::move(speed_profile);
            config.bidirectional = true;
            return GraphPtr(without_gil([&] { return load_osm_graph(config); }));
        },
        py::arg("pbf_path"), py::arg("speed_profile"), "Load a road network from an OSM .pbf file");

    py::class_<EdgeMetadata>(m, "EdgeMetadata")
        .def_property_readonly(
            "keys", [](const EdgeMetadata& md) { return md.keys; },
            "Available tag keys, e.g. ['bridge', 'highway', 'lanes', 'maxspeed', 'name', ...].")
        .def(
            "get", [](const EdgeMetadata& md, const std::string& key) { return column_list(md, md.key_index(key)); },
            py::arg("key"),
            "Per-edge values for `key` in CSR edge order (empty string where the tag is absent on "
            "that edge). Returns an empty list if no edge carries the key.")
        .def("has", &EdgeMetadata::has, py::arg("key"))
        .def("__contains__", &EdgeMetadata::has, py::arg("key"))
        .def(
            "__getitem__",
            [](const EdgeMetadata& md, const std::string& key) {
                const std::size_t k = md.key_index(key);
                if (k == EdgeMetadata::npos) throw py::key_error(key);
                return column_list(md, k);
            },
            py::arg("key"))
        .def("__repr__", &metadata_repr);

    m.def(
        "load_osm_graph_with_metadata",
        [](std::string pbf_path, SpeedMap speed_profile, bool bidirectional) {
            OSMConfig config;
            config.pbf_path = std::move(pbf_path);
            config.speed_profile = std::move(speed_profile);
            config.bidirectional = bidirectional;
            OsmGraphWithMetadata loaded =
                without_gil([&] { return load_osm_graph_with_metadata(config); });
            return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.metadata));
        },
        py::arg("pbf_path"), py::arg("speed_profile") = SpeedProfile::car(),
        py::arg("bidirectional") = true,
        "Load an OSM .pbf, returning (Graph, EdgeMetadata). The metadata preserves per-edge OSM tags "
        "(highway, lanes, maxspeed, name, surface, bridge, tunnel, ref) in CSR edge order, aligned "
        "with Graph.to_coo().");
}

void register_capacity_api(py::module_& m) {
    config_class<CapacityConfig>(m, "CapacityConfig")
        .def(py::init<>())
        .def_readwrite("per_lane_capacity", &CapacityConfig::per_lane_capacity,
                       "PCE/hour/lane by OSM highway class (overridable / sweepable).")
        .def_readwrite("default_lanes", &CapacityConfig::default_lanes,
                       "Assumed lane count by highway class when the `lanes` tag is absent.")
        .def_readwrite("fallback_capacity", &CapacityConfig::fallback_capacity,
                       "Capacity for unmapped highway classes.")
        .def_static("hcm", &CapacityConfig::hcm,
                    "Citable HCM-style defaults (motorway ~2200 down to service ~400 PCE/h/lane).");

    m.def("estimate_capacity", &estimate_capacity, py::arg("metadata"),
          py::arg("config") = CapacityConfig::hcm(),
          "Per-edge capacity (PCE/hour) in CSR edge order (aligned with Graph.to_coo()): lanes x "
          "per-lane-capacity(highway class). Feed the result into fragility ranking as an "
          "edge_capacity array. The constants are a disclosed, sweepable assumption.");
}

}  // namespace nubrix::python
