// The dataset catalog.
#include "python/binding.h"

#include "loaders/dataset_catalog.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

void register_datasets_api(py::module_& m) {
    bound_enum<DatasetKind>(m, "DatasetKind")
        .value("NETWORK", DatasetKind::NETWORK)
        .value("BOUNDARY", DatasetKind::BOUNDARY)
        .value("HAZARD_OVERLAY", DatasetKind::HAZARD_OVERLAY)
        .value("ATTRIBUTE_OVERLAY", DatasetKind::ATTRIBUTE_OVERLAY);

    bound_enum<Domain>(m, "Domain")
        .value("GENERIC", Domain::GENERIC)
        .value("ADMINISTRATIVE", Domain::ADMINISTRATIVE)
        .value("ROAD", Domain::ROAD)
        .value("POWER", Domain::POWER)
        .value("INTERNET", Domain::INTERNET)
        .value("AIR", Domain::AIR)
        .value("TRANSIT", Domain::TRANSIT)
        .value("FLOOD", Domain::FLOOD)
        .value("WILDFIRE", Domain::WILDFIRE)
        .value("EARTHQUAKE", Domain::EARTHQUAKE)
        .value("HURRICANE", Domain::HURRICANE)
        .value("TORNADO", Domain::TORNADO)
        .value("DROUGHT", Domain::DROUGHT)
        .value("MULTI_HAZARD", Domain::MULTI_HAZARD);

    bound_enum<Geometry>(m, "Geometry")
        .value("NONE", Geometry::NONE)
        .value("POINT", Geometry::POINT)
        .value("LINE", Geometry::LINE)
        .value("POLYGON", Geometry::POLYGON)
        .value("RASTER", Geometry::RASTER);

    // Bit sets: ordered, but without bitwise operators; a combination of bits
    // that names no member (SNAPSHOT | HISTORICAL) shows as "???".
    bound_enum<Temporal>(m, "Temporal", py::arithmetic())
        .value("NONE", Temporal::NONE)
        .value("SNAPSHOT", Temporal::SNAPSHOT)
        .value("HISTORICAL", Temporal::HISTORICAL)
        .value("ANNUALIZED", Temporal::ANNUALIZED);

    bound_enum<Coverage>(m, "Coverage")
        .value("NONE", Coverage::NONE)
        .value("US", Coverage::US)
        .value("GLOBAL", Coverage::GLOBAL);

    bound_enum<Access>(m, "Access")
        .value("FETCHER", Access::FETCHER)
        .value("BYO", Access::BYO)
        .value("BUNDLED", Access::BUNDLED);

    bound_enum<Feature>(m, "Feature", py::arithmetic())
        .value("NONE", Feature::NONE)
        .value("NODE_COORDS", Feature::NODE_COORDS)
        .value("EDGE_GEOMETRY", Feature::EDGE_GEOMETRY)
        .value("CAPACITY", Feature::CAPACITY)
        .value("LANES", Feature::LANES)
        .value("SPEED", Feature::SPEED)
        .value("ROAD_CLASS", Feature::ROAD_CLASS)
        .value("ONEWAY", Feature::ONEWAY)
        .value("SEVERITY", Feature::SEVERITY)
        .value("HAZARD_PROB", Feature::HAZARD_PROB);

    // Catalog entries are made only by dataset_catalog(), so the class keeps no
    // constructor and identity equality; it pickles field by field.
    result_class<DatasetInfo>(m, "DatasetInfo")
        .def_readonly("id", &DatasetInfo::id)
        .def_readonly("name", &DatasetInfo::name)
        .def_readonly("kind", &DatasetInfo::kind)
        .def_readonly("domain", &DatasetInfo::domain)
        .def_readonly("features", &DatasetInfo::features)
        .def_readonly("geometry", &DatasetInfo::geometry)
        .def_readonly("temporal", &DatasetInfo::temporal)
        .def_readonly("coverage", &DatasetInfo::coverage)
        .def_readonly("versioning", &DatasetInfo::versioning)
        .def_readonly("source_url", &DatasetInfo::source_url)
        .def_readonly("field_docs_url", &DatasetInfo::field_docs_url)
        .def_readonly("license", &DatasetInfo::license)
        .def_readonly("access", &DatasetInfo::access);

    m.def("dataset_catalog", &dataset_catalog,
          "The catalog of natively-supported datasets, as a list of DatasetInfo. Pure metadata; the Python "
          "nubrix.datasets layer annotates runtime availability.");
}

}  // namespace nubrix::python
