// Air-route graphs from the OpenFlights airport and route tables.
//
// One node per airport of airports.dat with its (lat, lon), one edge per usable
// route of routes.dat in its flight direction, weighted by the great-circle
// distance in metres (haversine_m); no capacities. Both files are headerless
// comma-separated text whose null marker is "\N".
//
// Single-threaded; keeps no state between calls; both files are streamed.
#pragma once

#include <string>
#include <vector>

#include "loaders/loaded_network.h"

namespace nubrix {

// Rules:
//   - airports: lines with at least 8 fields and a non-null id (field 0); the
//     first line of an id makes the node (ids in line order), later ones are
//     ignored; a null or blank latitude (field 6) or longitude (field 7) skips
//     the line; the IATA code (field 4) belongs to the first airport giving it;
//   - routes: lines with at least 6 fields; with `drop_codeshare`, a line whose
//     field 6 is exactly "Y" is skipped; each endpoint is found by its airport
//     id (fields 3, 5), else by its code (fields 2, 4); routes with an unknown
//     endpoint or from an airport to itself are skipped; with
//     `collapse_parallel`, only the first route of each directed airport pair
//     is kept;
//   - each node's out-edges are in route order.
// When `codes` is given, it receives one IATA code per node ("" where the
// airport has none).
//
// Throws std::invalid_argument for a path holding a NUL character. Throws
// std::runtime_error:
//   "Cannot open OpenFlights airports file: <path>";
//   "Cannot open OpenFlights routes file: <path>" (tried after the airports
//   file has been read);
//   "OpenFlights: <path> line <n>: ..." for a latitude or longitude that is
//   present but not a finite number, and for a quoted field left open at the
//   end of its line.
// Short lines, null ids, unknown airports and self loops are skipped.
LoadedNetwork load_openflights_network(const std::string& airports_path, const std::string& routes_path,
                                       bool collapse_parallel, bool drop_codeshare,
                                       std::vector<std::string>* codes = nullptr);

}  // namespace nubrix
