#include "core/flat_hash_map.h"

#include <atomic>

#include "core/seeded_hash.h"

namespace nubrix::detail {

uint64_t next_table_salt() {
    static std::atomic<uint64_t> counter{0};
    return seeded_integer_hash(process_hash_secret().k1 + counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace nubrix::detail
