// The dataset catalog.
#include "python/binding.h"

#include "loaders/dataset_catalog.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

// Binds the catalog's enums first, then DatasetInfo, whose fields hold them, and last
// dataset_catalog, which returns DatasetInfo entries. pybind11 writes a signature at the moment
// something is bound, so a type registered later would appear in the help text under its C++ name.
// Keep a new enum above the class that uses it. The data flows one way: C++ builds the entries,
// and Python gets read-only attributes.
void register_datasets_api(py::module_& m) {
    // The Python name and the C++ enumerator are paired by hand, here and in the enums below.
    // Adding an enumerator in C++ therefore also needs a value line here; without one, an entry
    // holding it reaches Python as a value that has no name. DatasetKind is a plain choice, so an
    // entry has exactly one kind and the values are not meant to be combined.
    bound_enum<DatasetKind>(m, "DatasetKind",
        "What a catalog dataset is.")
        .value("NETWORK", DatasetKind::NETWORK,
               "A network: nodes and edges.")
        .value("BOUNDARY", DatasetKind::BOUNDARY,
               "Boundary polygons (administrative areas).")
        .value("HAZARD_OVERLAY", DatasetKind::HAZARD_OVERLAY,
               "Hazard extents or intensities laid over a network.")
        .value("ATTRIBUTE_OVERLAY", DatasetKind::ATTRIBUTE_OVERLAY,
               "Attributes laid over a network (traffic, capacity).");

    // An entry carries a single Domain, not a set. A dataset that covers several hazards is
    // therefore marked MULTI_HAZARD rather than by joining FLOOD and WILDFIRE, and a filter on
    // FLOOD alone does not find it. Domain is independent of DatasetKind: the first says what the
    // data is about, the second what role it plays.
    bound_enum<Domain>(m, "Domain",
        "The domain of a catalog dataset.")
        .value("GENERIC", Domain::GENERIC,
               "No particular domain.")
        .value("ADMINISTRATIVE", Domain::ADMINISTRATIVE,
               "Administrative boundaries.")
        .value("ROAD", Domain::ROAD,
               "Road networks.")
        .value("POWER", Domain::POWER,
               "Power grids.")
        .value("INTERNET", Domain::INTERNET,
               "Internet topology.")
        .value("AIR", Domain::AIR,
               "Air routes.")
        .value("TRANSIT", Domain::TRANSIT,
               "Public transit.")
        .value("FLOOD", Domain::FLOOD,
               "Flood hazard.")
        .value("WILDFIRE", Domain::WILDFIRE,
               "Wildfire hazard.")
        .value("EARTHQUAKE", Domain::EARTHQUAKE,
               "Earthquake hazard.")
        .value("HURRICANE", Domain::HURRICANE,
               "Hurricane hazard.")
        .value("TORNADO", Domain::TORNADO,
               "Tornado hazard.")
        .value("DROUGHT", Domain::DROUGHT,
               "Drought hazard.")
        .value("MULTI_HAZARD", Domain::MULTI_HAZARD,
               "Several hazards.");

    // Bound without py::arithmetic, unlike Temporal and Feature below, because a dataset has one
    // geometry and the members have no order worth comparing. Test it with equality.
    bound_enum<Geometry>(m, "Geometry",
        "The geometry of a catalog dataset.")
        .value("NONE", Geometry::NONE,
               "No geometry.")
        .value("POINT", Geometry::POINT,
               "Points.")
        .value("LINE", Geometry::LINE,
               "Lines.")
        .value("POLYGON", Geometry::POLYGON,
               "Polygons.")
        .value("RASTER", Geometry::RASTER,
               "A raster.");

    // Bit sets: ordered, but without bitwise operators; a combination of bits
    // that names no member (SNAPSHOT | HISTORICAL) shows as "???".
    bound_enum<Temporal>(m, "Temporal",
        "The time coverage of a catalog dataset, as bits: a value may combine several (SNAPSHOT | HISTORICAL is 3) "
        "and then equals no named value.", py::arithmetic())
        .value("NONE", Temporal::NONE,
               "No time coverage.")
        .value("SNAPSHOT", Temporal::SNAPSHOT,
               "One point in time (bit 1).")
        .value("HISTORICAL", Temporal::HISTORICAL,
               "A historical record (bit 2).")
        .value("ANNUALIZED", Temporal::ANNUALIZED,
               "Annualized values (bit 4).");

    // Back to a plain choice after the bit set above: US and GLOBAL are alternatives, so equality
    // is the right test here, while Temporal needs a test of single bits. NONE means that the
    // dataset has no fixed area, not that its area is empty.
    bound_enum<Coverage>(m, "Coverage",
        "The geographic coverage of a catalog dataset.")
        .value("NONE", Coverage::NONE,
               "No fixed coverage.")
        .value("US", Coverage::US,
               "The United States.")
        .value("GLOBAL", Coverage::GLOBAL,
               "The whole world.");

    // Access describes how the data is obtained in principle and is fixed metadata. Whether a
    // dataset can be used in the running installation is a separate question, which the Python
    // layer answers on top of the catalog.
    bound_enum<Access>(m, "Access",
        "How a catalog dataset is obtained.")
        .value("FETCHER", Access::FETCHER,
               "Downloaded from where it is published.")
        .value("BYO", Access::BYO,
               "Brought by the user.")
        .value("BUNDLED", Access::BUNDLED,
               "Shipped with the package.");

    // Each named feature after NONE has its own bit, so a sum identifies its parts: NODE_COORDS
    // with CAPACITY is 1 + 4 = 5, which matches no member. Equality with CAPACITY is then False
    // although the bit is set; Python code should test int(features) & 4 instead. The highest bit
    // is 256, so a full set is 511 and does not fit in one byte. A new feature has to take the
    // next free power of two, 512, or it would be confused with a combination.
    bound_enum<Feature>(m, "Feature",
        "What a catalog dataset supplies for nodes and edges, as bits: a value may combine several and then equals "
        "no named value.", py::arithmetic())
        .value("NONE", Feature::NONE,
               "Nothing.")
        .value("NODE_COORDS", Feature::NODE_COORDS,
               "Node coordinates (bit 1).")
        .value("EDGE_GEOMETRY", Feature::EDGE_GEOMETRY,
               "Edge geometry (bit 2).")
        .value("CAPACITY", Feature::CAPACITY,
               "Edge capacity (bit 4).")
        .value("LANES", Feature::LANES,
               "Lane counts (bit 8).")
        .value("SPEED", Feature::SPEED,
               "Speeds (bit 16).")
        .value("ROAD_CLASS", Feature::ROAD_CLASS,
               "Road classes (bit 32).")
        .value("ONEWAY", Feature::ONEWAY,
               "One-way flags (bit 64).")
        .value("SEVERITY", Feature::SEVERITY,
               "Hazard severity (bit 128).")
        .value("HAZARD_PROB", Feature::HAZARD_PROB,
               "Hazard probability (bit 256).");

    // Catalog entries are made only by dataset_catalog(), so the class keeps no
    // constructor and identity equality; it pickles field by field.
    result_class<DatasetInfo>(m, "DatasetInfo",
        "One entry of dataset_catalog: what an outside dataset is, what it supplies, where it is published and how "
        "it is obtained.")
        .def_readonly("id", &DatasetInfo::id,
                      "Short lower-case key (\"osm\", \"tiger\", ...).")
        .def_readonly("name", &DatasetInfo::name,
                      "Display name.")
        .def_readonly("kind", &DatasetInfo::kind,
                      "The DatasetKind.")
        .def_readonly("domain", &DatasetInfo::domain,
                      "The Domain.")
        .def_readonly("features", &DatasetInfo::features,
                      "What it supplies for nodes and edges (Feature bits).")
        .def_readonly("geometry", &DatasetInfo::geometry,
                      "The Geometry.")
        .def_readonly("temporal", &DatasetInfo::temporal,
                      "Time coverage (Temporal bits).")
        .def_readonly("coverage", &DatasetInfo::coverage,
                      "The geographic Coverage.")
        .def_readonly("versioning", &DatasetInfo::versioning,
                      "The attribute that tells versions apart.")
        .def_readonly("source_url", &DatasetInfo::source_url,
                      "Where it is published or downloaded.")
        .def_readonly("field_docs_url", &DatasetInfo::field_docs_url,
                      "Where its fields or classes are documented.")
        .def_readonly("license", &DatasetInfo::license,
                      "Its licence.")
        .def_readonly("access", &DatasetInfo::access,
                      "How it is obtained (an Access).");

    // Bound after DatasetInfo so that the signature can name it. Since the list is built anew and
    // the entries compare by identity, dataset_catalog()[0] == dataset_catalog()[0] is False;
    // match entries from separate calls by id. The text below repeats the number of entries and
    // their order, so a change to the C++ catalog has to be copied here by hand.
    m.def("dataset_catalog", &dataset_catalog,
          "The catalog of natively-supported datasets, as a list of DatasetInfo. Pure metadata; the Python "
          "nubrix.datasets layer annotates runtime availability."
          "\n\nReturns\n"
          "-------\n"
          "list of DatasetInfo\n"
          "    The 12 entries, ids in this order: osm, tiger, nfhl, shakemap, usdm, nri, gridsfm, opfdata, caida, "
          "openflights, gtfs, t100; built anew at each call.");
}

}  // namespace nubrix::python
