// The graph file, magic "NBRX", on any stream: a file (ArrayGraph::save and
// ArrayGraph::load) or a buffer in memory (a pickled Graph), written and read by
// the same code, so both are checked alike.
//
// Layout of version 3, little-endian: "NBRX", u32 version 3, u32 flags (1:
// coordinates follow), u64 edge fingerprint and u64 coordinate fingerprint of the
// graph (core/graph_fingerprint.h), then counted arrays (u64 count, raw
// elements): offsets (u32), targets (u32), weights (f64) and, with the flag,
// coordinates (two f64 per node); last the CRC-32 (core/checksum.h) of every byte
// before it. Reading checks the sum before the arrays are used and the stored
// fingerprints against the graph read, so a damaged file is refused instead of
// loading with other numbers.
//
// Older versions are read as they always were, without either check: version 2 is
// version 3 without the fingerprints and the checksum; version 1 stores the edges
// as one array of 16-byte records (target, padding, weight) in place of targets
// and weights.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "core/graph.h"
#include "core/positioned_read.h"

namespace nubrix {

// Bytes that write_graph_file writes for `graph`. O(1).
uint64_t graph_file_size(const ArrayGraph& graph);

// Writes `graph` in version 3; a failed write shows in the stream's state.
// Computes the graph's fingerprints if it has not yet (one pass).
void write_graph_file(std::ostream& out, const ArrayGraph& graph);

// Reads one graph from the read position on and leaves the stream after its last
// byte (what follows is not looked at). A version-3 graph on a stream that can
// seek is read once: the checksum, both fingerprints and the graph's own checks
// follow the reader piece by piece, on the reading thread while each piece is in
// cache, or from a megabyte on each on a thread of its own (up to seven threads
// in all, within max_threads(); the same results and the same messages on any
// count). `file`, when given and usable, holds the stream's bytes at the same
// positions (the stream opened on the file's path; other bytes are ignored), as
// a stream in memory (MemoryInputStream) does by itself: a team of five threads
// or more then reads the arrays by position with two or three readers. Every
// count is bounded by the bytes left before anything is allocated, and the
// arrays are checked as the CSR constructor checks them. std::runtime_error for a
// damaged or truncated layout ("Invalid magic: expected NBRX", "Unsupported graph
// version: 7", "Failed to read vector data", "Invalid graph file: checksum
// mismatch: ...", "Invalid graph file: ..."), std::invalid_argument or
// std::length_error for arrays that break the CSR invariants (ArrayGraph's
// constructor). `version`, when given, receives the version read.
std::unique_ptr<ArrayGraph> read_graph_file(std::istream& in, uint32_t* version = nullptr,
                                            const PositionedSource* file = nullptr);

// The newest version read_graph_file reads and write_graph_file writes, and the
// first one that carries the fingerprints and the checksum.
inline constexpr uint32_t kGraphFileVersion = 3;
inline constexpr uint32_t kFirstCheckedGraphFileVersion = 3;

}  // namespace nubrix
