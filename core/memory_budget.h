// The check of a count from outside against the memory it would take.
//
// A config count sets how many entries a result must hold (runs x levels, one
// value per sector, one failure stage per round). Such a count is refused with a
// clear error before anything is allocated, when its entries alone could never
// fit in this process: that is, when they need more bytes than the smaller of
// the machine's physical memory, the memory limit of the process's control group
// (a container's limit) and its address-space and data limits (RLIMIT_AS,
// RLIMIT_DATA).
// Everything is computed in 64 bits, saturating, so no product of outside values
// can wrap into a small size. Counts below the ceiling proceed: memory then
// follows the work done.
#pragma once

#include <cstdint>

namespace nubrix {

// The most bytes this process could ever hold: min(physical memory, the control
// group's memory limit, RLIMIT_AS and RLIMIT_DATA soft limits); UINT64_MAX when
// none is known.
uint64_t memory_ceiling_bytes();

// a x b, or UINT64_MAX when the product does not fit in 64 bits.
uint64_t saturating_product(uint64_t a, uint64_t b);

// std::invalid_argument "<operation>: <field> = <count> needs <bytes> bytes (<what>),
// more than this process can hold (<ceiling> bytes)" when `entries` x
// `bytes_per_entry` exceeds memory_ceiling_bytes(). `count` is the field's value
// as given; `entries` may be a product of it with other sizes.
void require_count_fits(const char* operation, const char* field, uint64_t count, uint64_t entries,
                        uint64_t bytes_per_entry, const char* what);

}  // namespace nubrix
