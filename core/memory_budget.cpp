#include "core/memory_budget.h"

#include <algorithm>
#include <fstream>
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

// A byte count written alone in a control-group file; kUnknown for "max", a
// missing file or anything else that is not a plain number.
uint64_t limit_from_file(const char* path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 20) return kUnknown;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kUnknown;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (kUnknown - digit) / 10) return kUnknown;
        value = value * 10 + digit;
    }
    return value;
}

// The memory limit of the process's control group (v2, then v1), or kUnknown.
uint64_t control_group_limit_bytes() {
    return std::min(limit_from_file("/sys/fs/cgroup/memory.max"),
                    limit_from_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
}

}  // namespace

uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > kUnknown / a) return kUnknown;
    return a * b;
}

uint64_t memory_ceiling_bytes() {
    // Read on every call: the limit can change while the process runs.
#if defined(__unix__) || defined(__APPLE__)
    return std::min({physical_memory_bytes(), control_group_limit_bytes(), soft_limit_bytes(RLIMIT_AS),
                     soft_limit_bytes(RLIMIT_DATA)});
#else
    return std::min(physical_memory_bytes(), control_group_limit_bytes());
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
