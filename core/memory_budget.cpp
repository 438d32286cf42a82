#include "core/memory_budget.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace nubrix {

namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

uint64_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        return saturating_product(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
#endif
    return kUnknown;
}

// The soft limit of `resource`, or kUnknown when there is none.
uint64_t soft_limit_bytes([[maybe_unused]] int resource) {
#if defined(__unix__) || defined(__APPLE__)
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<uint64_t>(limit.rlim_cur);
#endif
    return kUnknown;
}

}  // namespace

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > kUnknown / a) return kUnknown;
    return a * b;
}

uint64_t memory_ceiling_bytes() {
    // Read on every call: the limit can change while the process runs.
#if defined(__unix__) || defined(__APPLE__)
    return std::min({physical_memory_bytes(), soft_limit_bytes(RLIMIT_AS), soft_limit_bytes(RLIMIT_DATA)});
#else
    return physical_memory_bytes();
#endif
}

void require_count_fits(const char* operation, const char* field, uint64_t count, uint64_t entries,
                        uint64_t bytes_per_entry, const char* what) {
    const uint64_t bytes = saturating_product(entries, bytes_per_entry);
    const uint64_t ceiling = memory_ceiling_bytes();
    if (bytes <= ceiling) return;
    const std::string needed = bytes == kUnknown ? "more than 2^64" : std::to_string(bytes);
    throw std::invalid_argument(std::string(operation) + ": " + field + " = " + std::to_string(count) + " needs " +
                                needed + " bytes (" + what + "), more than this process can hold (" +
                                std::to_string(ceiling) + " bytes)");
}

}  // namespace nubrix
