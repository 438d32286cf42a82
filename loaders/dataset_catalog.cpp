#include "loaders/dataset_catalog.h"

namespace nubrix {

std::vector<DatasetInfo> dataset_catalog() {
    using F = Feature;
    using T = Temporal;
    const std::string us_federal = "public domain (US federal)";
    return {
        {"osm", "OpenStreetMap (road network)", DatasetKind::NETWORK, Domain::ROAD,
         F::NODE_COORDS | F::EDGE_GEOMETRY | F::CAPACITY | F::LANES | F::SPEED | F::ROAD_CLASS | F::ONEWAY,
         Geometry::LINE, T::SNAPSHOT, Coverage::GLOBAL, "extract_date", "https://www.openstreetmap.org/",
         "https://wiki.openstreetmap.org/wiki/Map_features", "ODbL 1.0", Access::BYO},
        {"tiger", "US Census TIGER/Line boundaries", DatasetKind::BOUNDARY, Domain::ADMINISTRATIVE, F::NONE,
         Geometry::POLYGON, T::SNAPSHOT, Coverage::US, "vintage_year",
         "https://www.census.gov/geographies/mapping-files/time-series/geo/tiger-line-file.html",
         "https://www.census.gov/programs-surveys/geography/technical-documentation/complete-technical-"
         "documentation/tiger-geo-line.html",
         us_federal, Access::BYO},
        {"nfhl", "FEMA National Flood Hazard Layer", DatasetKind::HAZARD_OVERLAY, Domain::FLOOD,
         F::SEVERITY | F::HAZARD_PROB, Geometry::POLYGON, T::SNAPSHOT, Coverage::US, "effective_date",
         "https://www.fema.gov/flood-maps/national-flood-hazard-layer", "https://www.fema.gov/glossary/flood-zones",
         us_federal, Access::FETCHER},
        {"shakemap", "USGS ShakeMap / ComCat", DatasetKind::HAZARD_OVERLAY, Domain::EARTHQUAKE,
         F::SEVERITY | F::HAZARD_PROB, Geometry::POLYGON, T::SNAPSHOT | T::HISTORICAL, Coverage::GLOBAL,
         "event_id+version", "https://earthquake.usgs.gov/data/shakemap/", "https://usgs.github.io/shakemap/manual4_0/index.html",
         us_federal, Access::FETCHER},
        {"usdm", "US Drought Monitor", DatasetKind::HAZARD_OVERLAY, Domain::DROUGHT, F::SEVERITY | F::HAZARD_PROB,
         Geometry::POLYGON, T::SNAPSHOT | T::HISTORICAL, Coverage::US, "weekly_date",
         "https://droughtmonitor.unl.edu/",
         "https://droughtmonitor.unl.edu/About/AbouttheData/DroughtClassification.aspx",
         "public domain (US gov / NDMC)", Access::FETCHER},
        {"nri", "FEMA National Risk Index", DatasetKind::HAZARD_OVERLAY, Domain::MULTI_HAZARD,
         F::SEVERITY | F::HAZARD_PROB, Geometry::POLYGON, T::ANNUALIZED, Coverage::US, "release_version",
         "https://hazards.fema.gov/nri/", "https://hazards.fema.gov/nri/data-resources", us_federal,
         Access::FETCHER},
        {"gridsfm", "Microsoft Research US Transmission Grid (GridSFM)", DatasetKind::NETWORK, Domain::POWER,
         F::NODE_COORDS | F::CAPACITY, Geometry::POINT, T::SNAPSHOT, Coverage::US, "hour_snapshot",
         "https://huggingface.co/datasets/microsoft/GridSFM_US_power_grid",
         "https://github.com/microsoft/gridsfm/blob/main/docs/pipeline_details.md", "MIT", Access::FETCHER},
        {"opfdata", "OPFData (DeepMind synthetic AC-OPF power grids)", DatasetKind::NETWORK, Domain::POWER,
         F::CAPACITY, Geometry::NONE, T::SNAPSHOT, Coverage::NONE, "release+case_name",
         "https://console.cloud.google.com/storage/browser/gridopt-dataset", "https://arxiv.org/abs/2406.07234",
         "CC BY 4.0 (synthetic)", Access::FETCHER},
        {"caida", "CAIDA Internet Topology Data Kit (ITDK)", DatasetKind::NETWORK, Domain::INTERNET,
         F::NODE_COORDS, Geometry::POINT, T::SNAPSHOT | T::HISTORICAL, Coverage::GLOBAL, "release_month",
         "https://www.caida.org/catalog/datasets/internet-topology-data-kit/",
         "https://publicdata.caida.org/datasets/topology/ark/ipv4/itdk/",
         "CAIDA Acceptable Use Agreement (restricted)", Access::BYO},
        {"openflights", "OpenFlights air network (airports + routes)", DatasetKind::NETWORK, Domain::AIR,
         F::NODE_COORDS, Geometry::POINT, T::SNAPSHOT, Coverage::GLOBAL, "repo_commit",
         "https://openflights.org/data.php", "https://openflights.org/data.php", "ODbL 1.0 (attribute OpenFlights)",
         Access::FETCHER},
        {"gtfs", "GTFS Schedule (static transit feed)", DatasetKind::NETWORK, Domain::TRANSIT,
         F::NODE_COORDS | F::CAPACITY | F::SPEED, Geometry::POINT, T::SNAPSHOT | T::HISTORICAL, Coverage::GLOBAL,
         "feed_version", "https://mobilitydatabase.org/", "https://gtfs.org/documentation/schedule/reference/",
         "per-feed (record from source portal)", Access::FETCHER},
        {"t100", "BTS T-100 Segment (air carrier traffic)", DatasetKind::ATTRIBUTE_OVERLAY, Domain::AIR, F::CAPACITY,
         Geometry::NONE, T::HISTORICAL, Coverage::US, "year_month", "https://www.transtats.bts.gov/",
         "https://www.transtats.bts.gov/TableInfo.asp?Table_ID=311", us_federal, Access::BYO},
    };
}

}  // namespace nubrix
