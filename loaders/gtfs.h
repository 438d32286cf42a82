// Stop graphs with capacities from GTFS transit feeds.
//
// One node per boarding stop, one edge per ordered pair of stops that some trip
// serves one after the other, weighted by the mean scheduled travel time in
// seconds, and beside the graph a capacity per edge in persons per hour. Reads
// stops.txt, routes.txt, trips.txt, frequencies.txt (optional) and
// stop_times.txt of a feed directory, nothing else (no calendar, shapes or
// transfers).
//
// Single-threaded; keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "loaders/loaded_network.h"

namespace nubrix {

// Persons carried by one vehicle of each class.
struct GtfsCapacityModel {
    double bus = 60.0;
    double tram = 180.0;
    double subway = 1000.0;
    double rail = 800.0;
    double ferry = 400.0;
    double lift = 40.0;
    double other = 60.0;
};

struct GtfsConfig {
    // The feed directory; must not be empty.
    std::string dir;
    GtfsCapacityModel capacity_model;
    // Service window over which a trip without frequencies is spread (one run per
    // window); a value that is not > 0 means 18.
    double window_hours = 18.0;
};

// Rules:
//   - stops: a row of stops.txt with a non-empty stop_id whose location_type is
//     blank or 0 is a node (stations, entrances and other location types are
//     not); the first row of a stop_id gives its node id (in row order) and its
//     (stop_lat, stop_lon), 0.0 where blank; a later row of that stop_id is
//     ignored, its position not even read (so it cannot fail the load);
//   - stop times at stops that are not nodes are dropped, so their neighbours in
//     the trip become consecutive; the records of a trip are ordered by
//     stop_sequence (ties keep file order);
//   - capacity of an edge: the sum over the trips that serve it of vehicles per
//     hour (3600 / mean headway_secs of the trip's frequencies.txt rows with a
//     headway > 0, else 1 / window_hours) times persons per vehicle of the class
//     of the trip's route_type (bus for a trip or route that is not listed);
//   - weight: the mean of arrival - departure over the observations where both
//     times are known and the arrival is not earlier, else 120 seconds.
// Trips are visited in the order of their first stop-time record, and each
// node's out-edges are in the order their stop pairs were first met.
//
// Reading fields: blanks around a field are ignored. route_type, headway_secs
// and stop_sequence are read as integers from the start of the field (trailing
// characters ignored, "3.5" reads 3); an unreadable value keeps its default
// (route_type 3, stop_sequence 0, and a headway that is not read is not
// counted). A time that is not H:MM:SS (parse_gtfs_time) leaves the stop
// untimed. One odd line therefore never aborts a load.
//
// Memory: the four small files are held whole; stop_times.txt is streamed and
// 16 bytes are kept per stop time.
//
// Throws std::invalid_argument for an empty `dir` (the files would be read from
// the root directory) or one holding a NUL character. Throws std::runtime_error:
//   "GTFS: cannot open required file: <path>" (stops, routes, trips, stop_times),
//   followed by " is a directory" for a directory in a file's place (for
//   frequencies.txt "GTFS: cannot open file: <path> is a directory");
//   "GTFS: stops.txt missing stop_id column";
//   "GTFS: stop_times.txt is empty" (no header record);
//   "GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence";
//   "GTFS: <path> line <n>: stop_lat|stop_lon is not a number: ..." for a stop
//   coordinate that is present but not a number (a default would place the stop
//   at 0, 0), "... is not a latitude|longitude ..." for one out of range (both
//   only for the rows that become nodes), and "GTFS: <path> line <n>: quoted field is not closed before the
//   end of the file" (the rest of the file would vanish into one field).
// A missing frequencies.txt and missing columns of routes.txt, trips.txt and
// frequencies.txt are not errors: the defaults apply.
LoadedNetwork load_gtfs_network(const GtfsConfig& config);

// `dir`, "/" unless `dir` already ends with one, then `file`.
std::string gtfs_file_path(const std::string& dir, const std::string& file);

// A GTFS time of day "H:MM:SS" as seconds after midnight: digits and exactly
// two colons, at least one digit; hours may exceed 24 and an empty part counts
// as 0 ("8::" is 28800). Returns false, leaving `seconds` untouched, for any
// other text (blanks included) and for a time beyond the 32-bit signed range.
bool parse_gtfs_time(std::string_view text, int32_t& seconds);

// The class of a route_type: the basic types 0-12 as GTFS defines them, and the
// extended types (100 and up) by the meaning of their hundreds (100-199 rail;
// 200-299, 700-799 and 800-899 bus; 400-499 subway; 900-999 tram; 1000-1099 and
// 1200-1299 ferry; 1300-1499 lift); everything else, negative types included,
// is "other". Returns the persons per vehicle of that class in `model`.
double gtfs_persons_per_vehicle(const GtfsCapacityModel& model, int32_t route_type);

}  // namespace nubrix
