// A partition of nodes into groups, kept as one array: the members of group g are
// members[offsets[g]] .. members[offsets[g + 1] - 1]. The shape the component
// searches return, with groups and members in the order each search defines.
#pragma once

#include <cstdint>
#include <vector>

namespace nubrix {

struct NodeGroups {
    std::vector<uint32_t> members;
    std::vector<uint32_t> offsets{0};  // one more entry than there are groups

    std::size_t group_count() const { return offsets.size() - 1; }
};

}  // namespace nubrix
