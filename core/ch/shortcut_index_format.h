// A shortcut index as bytes: the pickled state of the Python class ShortcutIndex
// carries them beside the hierarchy, so that loading an index costs reading its
// arrays instead of building it again (unpacking every shortcut).
//
// Layout, little-endian: u64 the fingerprint of the graph its hierarchy was built
// from (ContractionResult::graph_fingerprint, 0 when unknown), then counted arrays
// (u64 count, raw elements) as in the graph and hierarchy files: shortcut_keys (u64
// pair keys, one per shortcut id), original_keys (u64 pair keys, one per original
// id), up_pieces and down_pieces (u32, two per overlay edge), covering_offsets (u64,
// one more than the original ids) and covering (u32 shortcut ids); last the CRC-32
// (core/checksum.h) of every byte before it. The class name and revision of the
// pickled state stand in for a magic and a version: the layout above is that of
// revision 2 (ShortcutIndexLayout::checked); revision 1 holds the six arrays alone
// (ShortcutIndexLayout::arrays_only) and is still read.
//
// The bytes are untrusted input, read against the hierarchy the index belongs to:
// every count is bounded by the bytes left before anything is allocated
// (binary_io.h), then the arrays are checked as a whole, because blocked queries
// index arrays by the stored ids without further tests: as many shortcuts as the
// hierarchy's middle map holds, each one of them; distinct original pairs of nodes
// in range; two pieces per overlay edge, naming its two halves for an edge with a
// middle node and none for an original edge; covering offsets from 0, not
// decreasing, ending at the number of covering ids, each a shortcut id.
// std::runtime_error on any fault ("Failed to read vector data", "shortcut index:
// ...", "shortcut index: checksum mismatch: ...").
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

// The byte layouts: the arrays alone (as first pickled), or with the fingerprint
// before them and the checksum after them (as written now).
enum class ShortcutIndexLayout { arrays_only, checked };

// Bytes that write_shortcut_index writes for `index`. O(1).
uint64_t shortcut_index_size(const ShortcutIndex& index);

// Writes `index` in the checked layout; a failed write shows in the stream's
// state. O(size).
void write_shortcut_index(std::ostream& out, const ShortcutIndex& index);

// Reads one index of `ch` (which must outlive it) in `layout` and leaves the
// stream after its last byte. In the checked layout the sum is checked before the
// arrays are looked at, and a fingerprint that is known, as is the hierarchy's,
// must be the hierarchy's ("shortcut index: it was made for a hierarchy of another
// graph"). O(size + shortcuts + original pairs), with one hash insert per original
// pair and one lookup per shortcut.
ShortcutIndex read_shortcut_index(std::istream& in, const ContractionResult& ch,
                                  ShortcutIndexLayout layout = ShortcutIndexLayout::checked);

}  // namespace nubrix
