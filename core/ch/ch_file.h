// The hierarchy file, magic "NBCH", on any stream: a file (ContractionResult::save
// and ContractionResult::load) or a buffer in memory (a pickled CH), written and
// read by the same code, so both are checked alike.
//
// Layout of version 5, little-endian: "NBCH", u32 version, u32 num_nodes, u64
// the fingerprint of the graph the hierarchy was built from (ArrayGraph::
// fingerprint(); 0 when unknown), then counted arrays (u64 count, raw elements)
// up_offsets, up_targets, up_weights, up_middle, down_offsets, down_targets,
// down_weights, down_middle, rank, order, then the middle map: a u32 entry count
// and 12-byte entries (u64 pair key, u32 middle node) in ascending key order, so
// one hierarchy always gives the same bytes; last the CRC-32 (core/checksum.h) of
// every byte before it. A hierarchy read from it carries the fingerprint, so it is
// refused with another graph as a built one is, and the sum is checked before
// anything else, so a damaged file is refused rather than answering otherwise.
//
// Older versions are read as they always were, without fingerprint or sum:
// version 4 is version 5 without them; versions 1 to 3 have 16-byte edge records,
// 16-bit ranks or no middle map.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "core/ch/contraction_hierarchy.h"
#include "core/positioned_read.h"

namespace nubrix {

// Bytes that write_ch_file writes for `ch`. O(1).
uint64_t ch_file_size(const ContractionResult& ch);

// Writes `ch` in version 5; a failed write shows in the stream's state.
// O(m log m) for the m entries of the middle map, which are sorted. On a large
// map the bytes before the entries are written by a thread of the call's own
// while the entries are sorted: the stream is used by one thread at a time, but
// not always by the caller's.
void write_ch_file(std::ostream& out, const ContractionResult& ch);

// Reads one hierarchy from the read position on and leaves the stream after its
// last byte (what follows is not looked at). Counts are bounded by the bytes left
// before anything is allocated, and the hierarchy is checked as a whole (ranks,
// overlays, the middle map and the length of every unpacking) before it is
// returned. std::runtime_error on any fault ("Invalid magic: expected NBCH",
// "Unsupported CH version: 9", "Failed to read vector data", "Invalid CH file:
// checksum mismatch: ...", "Invalid CH file: ..."). `version`, when given,
// receives the version read.
// `file`, when given, holds the stream's bytes at the same positions (the
// stream opened on the file's path), as a stream in memory does by itself: large
// arrays are then read and summed by a team (ChecksummedReader).
ContractionResult read_ch_file(std::istream& in, uint32_t* version = nullptr, const PositionedSource* file = nullptr);

// The newest version, written by write_ch_file, and the first one that carries the
// graph's fingerprint and the checksum.
inline constexpr uint32_t kCHFileVersion = 5;
inline constexpr uint32_t kFirstCheckedCHFileVersion = 5;

}  // namespace nubrix
