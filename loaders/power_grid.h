// Power-grid graphs from GridSFM model files and OPFData examples (JSON).
//
// Nodes are buses; edges are lines and transformers with a capacity in MVA.
// Each file is parsed once into an in-memory JSON document (nlohmann-json) that
// lives for the call; only the first JSON value of a file is read. A JSON null
// counts as an absent member. Single-threaded; no state between calls.
#pragma once

#include <string>

#include "loaders/loaded_network.h"

namespace nubrix {

// GridSFM model: a JSON object with keyed "bus" and "branch" objects and an
// optional "baseMVA" (100 when absent).
//   - buses, visited in byte-wise key order: an entry with non-null "lat" and
//     "lon" and a numeric "bus_i" is a node (ids in visiting order) unless an
//     earlier entry had the same bus_i; the node's coordinate is (lat, lon);
//   - branches, in key order: an entry with "br_status" 1 (1 when absent) whose
//     "f_bus" and "t_bus" name nodes is the edge f_bus -> t_bus, weighted by
//     "length_km" (0 when absent), with capacity "rate_a" x baseMVA ("rate_a" 0
//     when absent); self loops and parallel branches are kept;
//   - each node's out-edges are in branch order.
// Throws std::invalid_argument for a path holding a NUL character, and for a
// branch with a negative length (naming the branch). Throws std::runtime_error:
//   "Cannot open GridSFM model file: <path>" (also "... <path> is a directory");
//   "Invalid JSON in GridSFM model file '<path>': <parser message>", also with
//   "arrays and objects nested more than 512 deep at line L, column C" for a
//   document beyond core/json_input.h's bound;
//   "GridSFM model file missing object field 'bus': <path>" (also for a root
//   that is not an object), then the same for 'branch';
//   "GridSFM: <path>: ..." naming the entry and member for a member that must be
//   a number and is not, and for an integer member (bus_i, f_bus, t_bus,
//   br_status) that is not integral or out of range. A "bus_i" that is not a
//   number at all makes the entry no node, as documented for unusable buses.
LoadedNetwork load_gridsfm_network(const std::string& model_json_path);

// OPFData example: a JSON object whose "grid" holds "nodes" {"bus": [...]},
// optional "edges" {"ac_line", "transformer": {"senders", "receivers",
// "features"}} and optional "context" (the base power, first element of nested
// arrays, 1.0 when absent).
//   - node i is the i-th element of grid.nodes.bus (its contents are not read);
//   - every entry of "ac_line", then of "transformer", gives the two edges
//     sender -> receiver and receiver -> sender, weighted by |r + jx| (hypot of
//     the feature row's resistance and reactance: positions 4 and 5 for lines,
//     2 and 3 for transformers; 0 when the row lacks them), with capacity
//     rating x base power (rating at position 6 for lines, 4 for
//     transformers); a rating of 0 or none gives +infinity. Groups without
//     senders and receivers arrays add nothing;
//   - each node's out-edges are in entry order, the capacity list holds two
//     entries per line or transformer.
// Throws std::invalid_argument for a path holding a NUL character. Throws
// std::runtime_error:
//   "OPFData: cannot open file: <path>" (also "... <path> is a directory");
//   "OPFData: invalid JSON in <path>: <parser message>" (or the nesting bound's
//   text, as for GridSFM);
//   "OPFData: missing top-level 'grid' object in <path>";
//   "OPFData: missing 'grid.nodes' in <path>";
//   "OPFData: missing 'grid.nodes.bus' array in <path>";
//   "OPFData: senders/receivers length mismatch in edge group '<group>'";
//   "OPFData: bus id out of range in edge group '<group>'";
//   "OPFData: <path>: ..." naming the group and entry for a sender or receiver
//   that is not an integer, and for a context, rating, r or x value that is
//   not a number.
LoadedNetwork load_opfdata_graph(const std::string& json_path);

}  // namespace nubrix
