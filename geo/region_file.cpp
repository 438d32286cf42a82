#include "geo/region_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/binary_io.h"
#include "core/file_path.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'U', 'B', 'R'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kFirstCheckedVersion = 2;  // with the fingerprint and the checksum
constexpr uint64_t kHeaderAfterMagic = 16;  // version, N, R, unassigned_count
constexpr uint64_t kMinRegionRecord = 8;    // two empty strings

[[noreturn]] void fail(const std::string& fault, const std::string& path) {
    throw std::runtime_error("Invalid region assignment file (" + fault + "): " + path);
}

// Every byte read, the magic included, goes into the running sum.
class Reader {
public:
    Reader(std::istream& in, const std::string& path) : in_(in), path_(path), left_(bytes_left(in)) {
        crc_.update(kMagic, sizeof kMagic);
    }

    // Refuses, before any allocation, a field that the rest of the file cannot hold.
    void require(uint64_t bytes, const char* what) const {
        if (bytes > left_) truncated(what);
    }

    void read(void* out, std::size_t bytes, const char* what) {
        require(bytes, what);
        if (bytes != 0 && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes)))
            truncated(what);
        if (left_ != UINT64_MAX) left_ -= bytes;
        crc_.update(out, bytes);
    }

    uint32_t u32(const char* what) {
        uint32_t v = 0;
        read(&v, sizeof v, what);
        return v;
    }

    uint64_t u64(const char* what) {
        uint64_t v = 0;
        read(&v, sizeof v, what);
        return v;
    }

    // The sum of every byte read so far.
    uint32_t crc() const { return crc_.value(); }

    template <typename T>
    std::vector<T> array(uint32_t count, const char* what) {
        const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
        require(bytes, what);
        std::vector<T> out = read_array<T>(in_, count, truncation_text(what));
        if (left_ != UINT64_MAX) left_ -= bytes;
        crc_.update(out.data(), out.size() * sizeof(T));
        return out;
    }

    std::string string(const char* what) {
        const std::vector<char> bytes = array<char>(u32(what), what);
        return std::string(bytes.begin(), bytes.end());
    }

    bool at_end() { return in_.peek() == std::char_traits<char>::eof(); }

    // Whether the stream told its size, so that require() bounds every count.
    bool knows_size() const { return left_ != UINT64_MAX; }

private:
    std::string truncation_text(const char* what) const {
        return "Invalid region assignment file (truncated: the file ends within " + std::string(what) + "): " + path_;
    }
    [[noreturn]] void truncated(const char* what) const { throw std::runtime_error(truncation_text(what)); }

    std::istream& in_;
    const std::string& path_;
    uint64_t left_;  // UINT64_MAX when the stream cannot tell
    Crc32 crc_;
};

void write_string(ChecksummedWriter& out, const std::string& s) {
    out.u32(static_cast<uint32_t>(s.size()));
    out.bytes(s.data(), s.size());
}

}  // namespace

void save_region_assignment(const RegionAssignment& assignment, const std::string& path) {
    require_plain_path(path, "save_region_assignment");
    require_consistent_assignment("save_region_assignment", assignment);
    constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
    if (assignment.region_index.size() > kMaxU32)
        throw std::invalid_argument("save_region_assignment: more than 2^32 - 1 nodes do not fit the file");
    for (const RegionSpec& r : assignment.regions)
        if (r.region_id.size() > kMaxU32 || r.label.size() > kMaxU32)
            throw std::invalid_argument("save_region_assignment: a region_id or label longer than 2^32 - 1 bytes");
    // The reader checks that the counts agree with the indices; a file it would
    // refuse is not written.
    std::vector<uint32_t> counts(assignment.regions.size(), 0);
    uint64_t unassigned = 0;
    for (const int32_t r : assignment.region_index) {
        if (r < 0)
            ++unassigned;
        else
            ++counts[static_cast<std::size_t>(r)];
    }
    if (counts != assignment.region_node_counts || unassigned != assignment.unassigned_count)
        throw std::invalid_argument(
            "save_region_assignment: region_node_counts and unassigned_count must count the region indices");

    std::ofstream out = open_for_writing(path, "save_region_assignment", "Cannot open for writing: ");
    ChecksummedWriter w(out);
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kVersion);
    w.u32(static_cast<uint32_t>(assignment.region_index.size()));
    w.u32(static_cast<uint32_t>(assignment.regions.size()));
    w.u32(assignment.unassigned_count);
    w.u64(assignment.coordinate_fingerprint);
    w.bytes(assignment.region_index.data(), assignment.region_index.size() * sizeof(int32_t));
    w.bytes(assignment.region_node_counts.data(), assignment.region_node_counts.size() * sizeof(uint32_t));
    for (const RegionSpec& r : assignment.regions) {
        write_string(w, r.region_id);
        write_string(w, r.label);
    }
    w.finish();
    finish_writing(out, path);
}

RegionAssignment load_region_assignment(const std::string& path) {
    std::ifstream in = open_for_reading(path, "load_region_assignment", "Cannot open for reading: ");
    if (!read_magic(in, kMagic)) throw std::runtime_error("Invalid region assignment file (bad magic): " + path);
    Reader reader(in, path);
    const uint32_t version = reader.u32("the version");
    if (version != 1 && version != kVersion) throw std::runtime_error("Unsupported version " + std::to_string(version));
    const bool checked = version >= kFirstCheckedVersion;
    reader.require(kHeaderAfterMagic - 4 + (checked ? sizeof(uint64_t) : 0), "the header");
    const uint32_t n = reader.u32("the node count");
    const uint32_t r = reader.u32("the region count");
    RegionAssignment result;
    result.unassigned_count = reader.u32("the unassigned count");
    if (checked) result.coordinate_fingerprint = reader.u64("the header");
    // Everything the header announces, at its smallest, must fit the file.
    reader.require(4 * static_cast<uint64_t>(n) + (4 + kMinRegionRecord) * static_cast<uint64_t>(r),
                   "the announced nodes and regions");
    if (r > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        fail("region count " + std::to_string(r) + " exceeds 2^31 - 1", path);
    result.region_index = reader.array<int32_t>(n, "the region indices");
    result.region_node_counts = reader.array<uint32_t>(r, "the region counts");
    // A record takes far more memory than its 8 smallest bytes: a stream that
    // cannot tell its size (a pipe) gets the records as they arrive, so memory
    // follows the bytes actually present; from a file the count is already bounded.
    if (reader.knows_size()) result.regions.reserve(r);
    for (uint32_t k = 0; k < r; ++k) {
        RegionSpec region;
        region.region_id = reader.string("a region_id");
        region.label = reader.string("a label");
        result.regions.push_back(std::move(region));
    }
    if (checked) {
        const uint32_t computed = reader.crc();
        const uint32_t stored = reader.u32("the checksum");
        if (stored != computed)
            fail("checksum mismatch: the file ends with CRC-32 " + crc32_text(stored) + " but its content gives " +
                     crc32_text(computed) + "; it was damaged after it was written",
                 path);
    }
    if (!reader.at_end()) fail(checked ? "bytes after the checksum" : "bytes after the last region record", path);

    const std::string fault = assignment_record_fault(result);
    if (!fault.empty()) fail(fault, path);
    return result;
}

}  // namespace nubrix
