// The catalog of the outside datasets the library works with natively.
//
// Pure metadata: what each dataset is, its domain, what it supplies for nodes
// and edges, its geometry, time coverage and geographic coverage, how versions
// are told apart, where it is published and under which licence, and how it is
// obtained. No loader or analysis reads it, and it says nothing about whether a
// dataset is present on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nubrix {

enum class DatasetKind : int32_t { NETWORK = 0, BOUNDARY = 1, HAZARD_OVERLAY = 2, ATTRIBUTE_OVERLAY = 3 };

enum class Domain : int32_t {
    GENERIC = 0,
    ADMINISTRATIVE = 1,
    ROAD = 2,
    POWER = 3,
    INTERNET = 4,
    AIR = 5,
    TRANSIT = 6,
    FLOOD = 7,
    WILDFIRE = 8,
    EARTHQUAKE = 9,
    HURRICANE = 10,
    TORNADO = 11,
    DROUGHT = 12,
    MULTI_HAZARD = 13,
};

enum class Geometry : int32_t { NONE = 0, POINT = 1, LINE = 2, POLYGON = 3, RASTER = 4 };

enum class Coverage : int32_t { NONE = 0, US = 1, GLOBAL = 2 };

enum class Access : int32_t { FETCHER = 0, BYO = 1, BUNDLED = 2 };

// Bit sets: a value may combine several named bits (SNAPSHOT | HISTORICAL is 3)
// and then equals no named value.
enum class Temporal : uint32_t { NONE = 0, SNAPSHOT = 1, HISTORICAL = 2, ANNUALIZED = 4 };

enum class Feature : uint32_t {
    NONE = 0,
    NODE_COORDS = 1,
    EDGE_GEOMETRY = 2,
    CAPACITY = 4,
    LANES = 8,
    SPEED = 16,
    ROAD_CLASS = 32,
    ONEWAY = 64,
    SEVERITY = 128,
    HAZARD_PROB = 256,
};

constexpr Temporal operator|(Temporal a, Temporal b) {
    return static_cast<Temporal>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr Feature operator|(Feature a, Feature b) {
    return static_cast<Feature>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

struct DatasetInfo {
    std::string id;    // short lower-case key
    std::string name;  // display name
    DatasetKind kind = DatasetKind::NETWORK;
    Domain domain = Domain::GENERIC;
    Feature features = Feature::NONE;  // what it supplies for nodes and edges
    Geometry geometry = Geometry::NONE;
    Temporal temporal = Temporal::NONE;
    Coverage coverage = Coverage::NONE;
    std::string versioning;      // the attribute that tells versions apart
    std::string source_url;      // where it is published or downloaded
    std::string field_docs_url;  // where its fields or classes are documented
    std::string license;
    Access access = Access::FETCHER;
};

// The 12 entries, ids in this order: osm, tiger, nfhl, shakemap, usdm, nri,
// gridsfm, opfdata, caida, openflights, gtfs, t100. Built anew at each call.
std::vector<DatasetInfo> dataset_catalog();

}  // namespace nubrix
