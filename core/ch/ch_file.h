// The hierarchy file, magic "NBCH", on any stream: a file (ContractionResult::save
// and ContractionResult::load) or a buffer in memory (a pickled CH), written and
// read by the same code, so both are checked alike.
//
// Layout of version 4, little-endian: "NBCH", u32 version, u32 num_nodes, then
// counted arrays (u64 count, raw elements) up_offsets, up_targets, up_weights,
// up_middle, down_offsets, down_targets, down_weights, down_middle, rank, order,
// then the middle map: a u32 entry count and 12-byte entries (u64 pair key, u32
// middle node) in ascending key order, so one hierarchy always gives the same
// bytes. Versions 1 to 3 (16-byte edge records, 16-bit ranks, no middle map) are
// still read.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "core/ch/contraction_hierarchy.h"

namespace nubrix {

// Bytes that write_ch_file writes for `ch`. O(1).
uint64_t ch_file_size(const ContractionResult& ch);

// Writes `ch` in version 4; a failed write shows in the stream's state.
// O(m log m) for the m entries of the middle map, which are sorted.
void write_ch_file(std::ostream& out, const ContractionResult& ch);

// Reads one hierarchy from the read position on and leaves the stream after its
// last byte (what follows is not looked at). Counts are bounded by the bytes left
// before anything is allocated, and the hierarchy is checked as a whole (ranks,
// overlays, the middle map and the length of every unpacking) before it is
// returned. std::runtime_error on any fault ("Invalid magic: expected NBCH",
// "Unsupported CH version: 9", "Failed to read vector data", "Invalid CH file: ...").
ContractionResult read_ch_file(std::istream& in);

}  // namespace nubrix
