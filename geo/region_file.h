// The region-assignment file, magic "NUBR": a RegionAssignment without its
// boundaries, so that the point-in-polygon pass over a large graph is done once.
//
// Layout of version 2, little-endian, packed (N nodes, R regions):
//   "NUBR" | u32 version 2 | u32 N | u32 R | u32 unassigned_count
//   | u64 coordinate fingerprint of the graph assigned (0 when unknown)
//   | N x i32 region_index (-1 = unassigned) | R x u32 region_node_counts
//   | R x (u32 byte length, region_id bytes, u32 byte length, label bytes)
//   | u32 CRC-32 (core/checksum.h) of every byte before it
// Strings are raw bytes (UTF-8 when they came from GeoJSON). The sum is checked
// before the assignment is returned, and the assignment carries the fingerprint,
// so it is refused with a graph whose nodes lie elsewhere as one made in memory
// is. Version 1, written before, is version 2 without the fingerprint and the
// sum; it is still read, as it always was.
//
// The reader trusts nothing: every count and string length is bounded by the bytes
// left in the file before anything is allocated, and what it returns satisfies the
// invariants of geo/regions.h (every index -1 or below R, each region count equal
// to the number of its nodes, unassigned_count equal to the number of -1 entries,
// no bytes after the last record). A loaded assignment has empty boundaries.
//
// Errors, all std::runtime_error:
//   "Cannot open for writing: <path>"                       save, the file cannot be created
//   "Failed to write file: <path>"                          save, the stream failed (a full disk)
//   "Cannot open for reading: <path>"                       load, the file cannot be opened
//   "Invalid region assignment file (bad magic): <path>"    load, not a region file
//   "Unsupported version <v>"                               load, version other than 1 or 2
//   "Invalid region assignment file (<fault>): <path>"      load, truncated, damaged (a
//                                                           checksum mismatch) or inconsistent
// save also refuses, with std::invalid_argument before the file is touched, an
// assignment whose arrays disagree (require_consistent_assignment) or whose sizes
// do not fit the format's u32 fields; both refuse a path with a NUL character.
//
// Thread safety: each call uses its own stream; runs on the calling thread.
#pragma once

#include <string>

#include "geo/regions.h"

namespace nubrix {

// Writes the file, replacing any file at path. O(N + R + string bytes).
void save_region_assignment(const RegionAssignment& assignment, const std::string& path);

// Reads a file written by save_region_assignment. O(file size).
RegionAssignment load_region_assignment(const std::string& path);

}  // namespace nubrix
