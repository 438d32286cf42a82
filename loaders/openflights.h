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
//     ignored; the latitude (field 6) and longitude (field 7) are read as finite
//     decimal numbers from the start of the field (leading blanks allowed,
//     trailing characters ignored), and a line where either does not read ("\N",
//     blank, "north", out of range) is skipped, with the routes that name it;
//     the IATA code (field 4) belongs to the first airport giving it;
//   - routes: lines with at least 6 fields; with `drop_codeshare`, a line whose
//     field 6 is exactly "Y" is skipped; each endpoint is found by its airport
//     id (fields 3, 5), else by its code (fields 2, 4); routes with an unknown
//     endpoint or from an airport to itself are skipped; with
//     `collapse_parallel`, only the first route of each directed airport pair
//     is kept;
//   - a quoted part still open at the end of a line runs to the end of the line;
//   - each node's out-edges are in route order.
// When `codes` is given, it receives one IATA code per node ("" where the
// airport has none). Ids and codes are looked up through seeded hash tables.
//
// Throws std::invalid_argument for a path holding a NUL character. Throws
// std::runtime_error:
//   "Cannot open OpenFlights airports file: <path>";
//   "Cannot open OpenFlights routes file: <path>" (tried after the airports
//   file has been read);
//   each followed by " is a directory" when the path names a directory.
// Short lines, null ids, unreadable coordinates, unknown airports and self loops
// are skipped without a report.
LoadedNetwork load_openflights_network(const std::string& airports_path, const std::string& routes_path,
                                       bool collapse_parallel, bool drop_codeshare,
                                       std::vector<std::string>* codes = nullptr);

}  // namespace nubrix
