// Dataset loaders: power grids, air routes, router topologies, transit feeds.
//
// The loaders read files with the interpreter lock released (a config is copied
// first); the Python objects of the result are made once the lock is back.
#include "python/binding.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loaders/gtfs.h"
#include "loaders/itdk.h"
#include "loaders/loaded_network.h"
#include "loaders/openflights.h"
#include "loaders/power_grid.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

namespace {

// (Graph, capacities as a list of floats in CSR edge order).
py::tuple graph_and_capacities(LoadedNetwork loaded) {
    return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.capacities));
}

// A path field of a config: set from str, bytes or os.PathLike, read back as the
// str os.fsdecode gives, so a name that is not UTF-8 round-trips.
template <typename Config, std::string Config::*member>
py::str get_path(const Config& config) {
    return py::str(py::cast(FsPath{config.*member}));
}
template <typename Config, std::string Config::*member>
void set_path(Config& config, const FsPath& path) {
    config.*member = path.value;
}

}  // namespace

void register_loaders_api(py::module_& m) {
    bound_enum<ItdkLinkExpansion>(m, "ItdkLinkExpansion")
        .value("CLIQUE", ItdkLinkExpansion::CLIQUE)
        .value("STAR", ItdkLinkExpansion::STAR);

    config_class<ItdkConfig>(m, "ItdkConfig")
        .def(py::init<>())
        .def_property("nodes_path", &get_path<ItdkConfig, &ItdkConfig::nodes_path>,
                      &set_path<ItdkConfig, &ItdkConfig::nodes_path>)
        .state("nodes_path", &ItdkConfig::nodes_path)
        .def_property("links_path", &get_path<ItdkConfig, &ItdkConfig::links_path>,
                      &set_path<ItdkConfig, &ItdkConfig::links_path>)
        .state("links_path", &ItdkConfig::links_path)
        .def_property("nodes_geo_path", &get_path<ItdkConfig, &ItdkConfig::nodes_geo_path>,
                      &set_path<ItdkConfig, &ItdkConfig::nodes_geo_path>)
        .state("nodes_geo_path", &ItdkConfig::nodes_geo_path)
        .def_readwrite("expansion", &ItdkConfig::expansion)
        .def_readwrite("drop_placeholder_nodes", &ItdkConfig::drop_placeholder_nodes);

    config_class<GtfsCapacityModel>(m, "GtfsCapacityModel")
        .def(py::init<>())
        .def_readwrite("bus", &GtfsCapacityModel::bus)
        .def_readwrite("tram", &GtfsCapacityModel::tram)
        .def_readwrite("subway", &GtfsCapacityModel::subway)
        .def_readwrite("rail", &GtfsCapacityModel::rail)
        .def_readwrite("ferry", &GtfsCapacityModel::ferry)
        .def_readwrite("lift", &GtfsCapacityModel::lift)
        .def_readwrite("other", &GtfsCapacityModel::other);

    config_class<GtfsConfig>(m, "GtfsConfig")
        .def(py::init<>())
        .def_property("dir", &get_path<GtfsConfig, &GtfsConfig::dir>, &set_path<GtfsConfig, &GtfsConfig::dir>)
        .state("dir", &GtfsConfig::dir)
        .def_readwrite("capacity_model", &GtfsConfig::capacity_model)
        .def_readwrite("window_hours", &GtfsConfig::window_hours);

    m.def(
        "load_gridsfm_network",
        [](FsPath model_json_path) {
            return graph_and_capacities(without_gil([&] { return load_gridsfm_network(model_json_path); }));
        },
        py::arg("model_json_path"), "Load a GridSFM power-grid model JSON -> (Graph, capacity in MVA).");

    m.def(
        "load_opfdata_graph",
        [](FsPath json_path) {
            return graph_and_capacities(without_gil([&] { return load_opfdata_graph(json_path); }));
        },
        py::arg("json_path"), "Load an OPFData example JSON -> (Graph, capacity in MVA).");

    m.def(
        "load_openflights_network",
        [](FsPath airports_path, FsPath routes_path, bool collapse_parallel, bool drop_codeshare) {
            return graph_and_capacities(without_gil([&] {
                return load_openflights_network(airports_path, routes_path, collapse_parallel, drop_codeshare);
            }));
        },
        py::arg("airports_path"), py::arg("routes_path"), py::arg("collapse_parallel") = true,
        py::arg("drop_codeshare") = true, "Load OpenFlights airports.dat + routes.dat -> (Graph, empty capacity).");

    m.def(
        "load_openflights_network_ex",
        [](FsPath airports_path, FsPath routes_path, bool collapse_parallel, bool drop_codeshare) -> py::tuple {
            std::vector<std::string> codes;
            LoadedNetwork loaded = without_gil([&] {
                return load_openflights_network(airports_path, routes_path, collapse_parallel, drop_codeshare, &codes);
            });
            // Codes come from the file: bytes that are not UTF-8 become U+FFFD.
            py::list code_list = lossy_str_list(codes);
            return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.capacities), code_list);
        },
        py::arg("airports_path"), py::arg("routes_path"), py::arg("collapse_parallel") = true,
        py::arg("drop_codeshare") = true,
        "OpenFlights load that also returns node->IATA codes for the T-100 overlay.");

    m.def(
        "load_caida_itdk",
        [](const ItdkConfig& config) {
            const ItdkConfig copy = config;
            return graph_and_capacities(without_gil([&] { return load_caida_itdk(copy); }));
        },
        py::arg("config"), "Load a CAIDA ITDK release (ItdkConfig) -> (Graph, empty capacity).");

    m.def(
        "load_gtfs_network",
        [](const GtfsConfig& config) {
            const GtfsConfig copy = config;
            return graph_and_capacities(without_gil([&] { return load_gtfs_network(copy); }));
        },
        py::arg("config"), "Load a GTFS feed directory (GtfsConfig) -> (Graph, capacity in persons/hr).");
}

}  // namespace nubrix::python
