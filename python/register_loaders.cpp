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
    // Takes the loaded network by value and moves both parts out, so the graph's arrays are not
    // copied. It makes Python objects and therefore needs the interpreter lock; callers put
    // without_gil inside the argument, which is finished, with the lock back, before this body
    // starts. Entry i of the list belongs to CSR edge i, so neither side may be reordered alone.
    // Loaders without capacities give an empty list.
    return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.capacities));
}

// A path field of a config: set from str, bytes or os.PathLike, read back as the
// str os.fsdecode gives, so a name that is not UTF-8 round-trips.
template <typename Config, std::string Config::*member>
py::str get_path(const Config& config) {
    // The stored bytes go out through the same FsPath type that set_path receives, so both
    // directions follow one conversion rule. Returning the std::string directly would decode it as
    // UTF-8 and raise for a name that is not.
    return py::str(py::cast(FsPath{config.*member}));
}
// The member is a template argument, so each path field gets a getter and setter of its own
// without captured state. A new path field needs only another pair of instantiations.
template <typename Config, std::string Config::*member>
void set_path(Config& config, const FsPath& path) {
    // Stores the path without looking at the file system. A wrong name is therefore noticed when a
    // loader opens the file, not when the config is filled in.
    config.*member = path.value;
}

}  // namespace

// Types are registered before what mentions them: the expansion enum before ItdkConfig, the
// capacity model before GtfsConfig, and the configs before their loaders. pybind11 fixes the type
// names in a signature text when it binds the function, so another order would show C++ names
// there.
void register_loaders_api(py::module_& m) {
    // For a link with 4 routers CLIQUE gives 4 * 3 / 2 = 6 pairs and STAR gives 3. With 2 routers
    // both give the same single pair. The gap grows quickly: 1000 routers make 499500 pairs
    // against 999, so the choice decides the size of the graph when links are large.
    bound_enum<ItdkLinkExpansion>(m, "ItdkLinkExpansion",
        "How load_caida_itdk turns a link with k routers into router pairs.")
        .value("CLIQUE", ItdkLinkExpansion::CLIQUE,
               "Every pair of its routers: k(k-1)/2 pairs.")
        .value("STAR", ItdkLinkExpansion::STAR,
               "Its first router to each of the others: k-1 pairs.");

    // The three path fields are bound through functions and name their member again with .state,
    // while the two fields bound with def_readwrite do not. A further path field should follow the
    // first pattern, or its value would have no entry of its own for the state.
    config_class<ItdkConfig>(m, "ItdkConfig",
        "The files of a CAIDA ITDK release and how load_caida_itdk reads them.")
        .def(py::init<>())
        .def_property("nodes_path", &get_path<ItdkConfig, &ItdkConfig::nodes_path>,
                      &set_path<ItdkConfig, &ItdkConfig::nodes_path>,
                      "Path of the release's nodes file (\"node N17:  addr addr ...\"). Default empty.")
        .state("nodes_path", &ItdkConfig::nodes_path)
        .def_property("links_path", &get_path<ItdkConfig, &ItdkConfig::links_path>,
                      &set_path<ItdkConfig, &ItdkConfig::links_path>,
                      "Path of the release's links file (\"link L3:  N17:addr N42 ...\"). Default empty.")
        .state("links_path", &ItdkConfig::links_path)
        .def_property("nodes_geo_path", &get_path<ItdkConfig, &ItdkConfig::nodes_geo_path>,
                      &set_path<ItdkConfig, &ItdkConfig::nodes_geo_path>,
                      "Path of the node geolocation file; empty (default): no coordinates.")
        .state("nodes_geo_path", &ItdkConfig::nodes_geo_path)
        .def_readwrite("expansion", &ItdkConfig::expansion,
                       "How a link with more than two routers becomes router pairs (an ItdkLinkExpansion). Default "
                       "ItdkLinkExpansion.CLIQUE.")
        .def_readwrite("drop_placeholder_nodes", &ItdkConfig::drop_placeholder_nodes,
                       "Leave out of every link the routers all of whose addresses are placeholders (multicast, "
                       "reserved); they stay nodes without edges. Default False.");

    // Two fields act as fallbacks and are easy to mix up: bus covers trips and routes that are not
    // listed, other covers a route_type outside the listed ranges. So type 750 counts as bus and
    // 1250 as ferry, while 1100 falls between the ferry ranges and counts as other.
    config_class<GtfsCapacityModel>(m, "GtfsCapacityModel",
        "Persons carried by one vehicle of each GTFS route class, for the capacities of load_gtfs_network.")
        .def(py::init<>())
        .def_readwrite("bus", &GtfsCapacityModel::bus,
                       "Persons per bus: route_type 3 (bus) and 11 (trolleybus), extended types 200-299 and "
                       "700-899, and trips or routes not listed. Default 60.0.")
        .def_readwrite("tram", &GtfsCapacityModel::tram,
                       "Persons per tram: route_type 0 (tram), 5 (cable tram) and 12 (monorail), extended types "
                       "900-999. Default 180.0.")
        .def_readwrite("subway", &GtfsCapacityModel::subway,
                       "Persons per subway or metro train: route_type 1, extended types 400-499. Default 1000.0.")
        .def_readwrite("rail", &GtfsCapacityModel::rail,
                       "Persons per train: route_type 2, extended types 100-199. Default 800.0.")
        .def_readwrite("ferry", &GtfsCapacityModel::ferry,
                       "Persons per ferry: route_type 4, extended types 1000-1099 and 1200-1299. Default 400.0.")
        .def_readwrite("lift", &GtfsCapacityModel::lift,
                       "Persons per aerial lift or funicular vehicle: route_type 6 and 7, extended types 1300-1499. "
                       "Default 40.0.")
        .def_readwrite("other", &GtfsCapacityModel::other,
                       "Persons per vehicle of any other (or negative) route_type. Default 60.0.");

    // The window turns persons per vehicle into persons per hour for trips without frequencies.
    // With the defaults, one bus run adds 60 persons over 18 hours, about 3.3 per hour; a window
    // of 6 hours makes it 10. A window of 0, a negative one or NaN is not > 0 and counts as 18.
    config_class<GtfsConfig>(m, "GtfsConfig",
        "The feed directory of load_gtfs_network and how its capacities are computed.")
        .def(py::init<>())
        .def_property("dir", &get_path<GtfsConfig, &GtfsConfig::dir>, &set_path<GtfsConfig, &GtfsConfig::dir>,
                      "The GTFS feed directory (stops.txt, routes.txt, trips.txt, stop_times.txt, optional "
                      "frequencies.txt); must not be empty.")
        .state("dir", &GtfsConfig::dir)
        .def_readwrite("capacity_model", &GtfsConfig::capacity_model,
                       "The GtfsCapacityModel: persons per vehicle of each class.")
        .def_readwrite("window_hours", &GtfsConfig::window_hours,
                       "Service window, in hours, over which a trip without frequencies is spread (one run per "
                       "window); a value that is not > 0 means 18. Default 18.0.");

    m.def(
        "load_gridsfm_network",
        [](FsPath model_json_path) {
            // The path is a parameter taken by value, so the file is read from a C++ string and no
            // Python object is needed while the lock is released. Each branch gives one edge in
            // its own direction. A rate_a of 2.5 with a baseMVA of 100 becomes a capacity of 250
            // MVA.
            return graph_and_capacities(without_gil([&] { return load_gridsfm_network(model_json_path); }));
        },
        py::arg("model_json_path"), "Load a GridSFM power-grid model JSON -> (Graph, capacity in MVA)."
        "\n\nNodes are buses with coordinates; edges are the in-service branches f_bus -> t_bus, weighted by length_km, "
        "with capacity rate_a x baseMVA.\n\n"
        "Parameters\n"
        "----------\n"
        "model_json_path : str or os.PathLike\n"
        "    The GridSFM model file (JSON).\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float)\n"
        "    The graph and the capacity of each CSR edge in MVA.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For a branch with a negative length.\n"
        "RuntimeError\n"
        "    If the file cannot be opened, is not valid JSON, or lacks the bus or branch objects, or a member is "
        "not a number where one is needed.");

    m.def(
        "load_opfdata_graph",
        [](FsPath json_path) {
            // Here one line or transformer gives two edges, unlike the branches of a GridSFM
            // model. CSR order groups edges by their tail, so the two need not be neighbours in
            // the capacity list. With r = 0.03 and x = 0.04 both weigh 0.05. A rating of 0 means
            // no limit and gives +inf, which a sum over capacities has to expect.
            return graph_and_capacities(without_gil([&] { return load_opfdata_graph(json_path); }));
        },
        py::arg("json_path"), "Load an OPFData example JSON -> (Graph, capacity in MVA)."
        "\n\nNode i is the i-th bus of grid.nodes.bus; every AC line and transformer gives two edges (both directions) "
        "weighted by |r + jx|, with capacity rating x base power (+inf for a rating of 0 or none).\n\n"
        "Parameters\n"
        "----------\n"
        "json_path : str or os.PathLike\n"
        "    The OPFData example file (JSON).\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float)\n"
        "    The graph and the capacity of each CSR edge in MVA.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be opened, is not valid JSON or lacks the grid, its nodes or their bus array.");

    m.def(
        "load_openflights_network",
        [](FsPath airports_path, FsPath routes_path, bool collapse_parallel, bool drop_codeshare) {
            // The optional last argument of the loader is left out, so no airport codes are
            // collected. The capacity list is empty, so callers must not index it by edge.
            return graph_and_capacities(without_gil([&] {
                return load_openflights_network(airports_path, routes_path, collapse_parallel, drop_codeshare);
            }));
        },
        py::arg("airports_path"), py::arg("routes_path"), py::arg("collapse_parallel") = true,
        py::arg("drop_codeshare") = true, "Load OpenFlights airports.dat + routes.dat -> (Graph, empty capacity)."
        "\n\nOne node per airport with its (lat, lon), one edge per usable route in its flight direction, weighted by "
        "the great-circle distance in meters.\n\n"
        "Parameters\n"
        "----------\n"
        "airports_path : str or os.PathLike\n"
        "    airports.dat.\n"
        "routes_path : str or os.PathLike\n"
        "    routes.dat.\n"
        "collapse_parallel : bool\n"
        "    Keep only the first route of each directed airport pair (default True).\n"
        "drop_codeshare : bool\n"
        "    Skip codeshare routes (field 6 \"Y\"; default True).\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float)\n"
        "    The graph and an empty capacity list.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If a file cannot be opened.");

    m.def(
        "load_openflights_network_ex",
        [](FsPath airports_path, FsPath routes_path, bool collapse_parallel, bool drop_codeshare) -> py::tuple {
            // Declared outside the lambda because the loader fills it through a pointer while the
            // lock is released. The codes stay C++ strings until the lock is back, and only then
            // become Python strings.
            std::vector<std::string> codes;
            LoadedNetwork loaded = without_gil([&] {
                return load_openflights_network(airports_path, routes_path, collapse_parallel, drop_codeshare, &codes);
            });
            // Codes come from the file; bytes that are not UTF-8 become \xNN, so two
            // such codes stay apart.
            py::list code_list = escaped_str_list(codes);
            // Builds the tuple itself, since graph_and_capacities returns two parts and this
            // result has three. The codes line up with the node numbers: an airport without a code
            // keeps its place with an empty string, so code_list[i] belongs to node i.
            return py::make_tuple(GraphPtr(std::move(loaded.graph)), std::move(loaded.capacities), code_list);
        },
        py::arg("airports_path"), py::arg("routes_path"), py::arg("collapse_parallel") = true,
        py::arg("drop_codeshare") = true,
        "OpenFlights load that also returns node->IATA codes for the T-100 overlay."
        "\n\nParameters and errors as for load_openflights_network.\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float, list of str)\n"
        "    The graph, an empty capacity list and the IATA code of each node (\"\" where the airport has none).");

    m.def(
        "load_caida_itdk",
        [](const ItdkConfig& config) {
            // Copied while the interpreter lock is still held. Another Python thread could
            // otherwise assign a new path or expansion while the loader is reading the old one.
            const ItdkConfig copy = config;
            // The edge limit is the largest 32-bit number. Each pair gives two directed edges, so
            // under CLIQUE a link with 65536 routers makes 4294901760 edges and still fits, while
            // one with 65537 makes 4295032832 and raises ValueError. STAR needs 131072 edges for
            // that second link.
            return graph_and_capacities(without_gil([&] { return load_caida_itdk(copy); }));
        },
        py::arg("config"), "Load a CAIDA ITDK release (ItdkConfig) -> (Graph, empty capacity)."
        "\n\nOne node per router, two directed edges of weight 1.0 (one hop) per router pair that a link connects.\n\n"
        "Parameters\n"
        "----------\n"
        "config : ItdkConfig\n"
        "    The release's files and the link expansion.\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float)\n"
        "    The graph (with coordinates when a geolocation file applied) and an empty capacity list.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If a link's expansion would take the edge count past 4294967295 or need more memory than the process "
        "can hold.\n"
        "RuntimeError\n"
        "    If a file cannot be opened.");

    m.def(
        "load_gtfs_network",
        [](const GtfsConfig& config) {
            // The copy has to come before without_gil: made inside, it would itself read the
            // config without the lock.
            const GtfsConfig copy = config;
            // Trips between the same ordered pair of stops share one edge that carries their mean
            // time: two trips of 100 and 140 seconds give a weight of 120. The opposite direction
            // is an edge of its own and exists only if some trip serves the stops in that order.
            return graph_and_capacities(without_gil([&] { return load_gtfs_network(copy); }));
        },
        py::arg("config"), "Load a GTFS feed directory (GtfsConfig) -> (Graph, capacity in persons/hr)."
        "\n\nOne node per boarding stop, one edge per ordered pair of stops that some trip serves one after the other, "
        "weighted by the mean scheduled travel time in seconds.\n\n"
        "Parameters\n"
        "----------\n"
        "config : GtfsConfig\n"
        "    The feed directory, the capacity model and the service window.\n\n"
        "Returns\n"
        "-------\n"
        "tuple of (Graph, list of float)\n"
        "    The graph (with stop coordinates) and the capacity of each CSR edge in persons per hour.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If dir is empty.\n"
        "RuntimeError\n"
        "    If a required file cannot be opened or lacks a required column, or a stop coordinate is not a number.");
}

}  // namespace nubrix::python
