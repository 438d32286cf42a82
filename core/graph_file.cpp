// The graph file, magic "NBRX": version 3 is written, versions 1 to 3 are read.
#include "core/graph_file.h"

#include <omp.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/binary_io.h"
#include "core/coord_check.h"
#include "core/file_path.h"
#include "core/huge_pages.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'B', 'R', 'X'};
constexpr uint32_t kFlagCoords = 1;
static_assert(sizeof(Coord) == 16, "coordinates are stored as two f64");

// Element counts of a version-3 file's arrays (coordinates 0 without them).
struct ArrayCounts {
    uint64_t offsets = 0;
    uint64_t targets = 0;
    uint64_t coords = 0;
};

// Reads the arrays' counts ahead of the read position (the offsets' count) and
// goes back to it. True when every array and the checksum lie in the bytes present
// and the counts fit a graph (at least one offset, as many weights as targets, no
// coordinates or one per node, the size limits of ArrayGraph); otherwise false,
// and the stream is read from the same position as before, one array after the
// other, to say what is wrong.
bool counts_ahead(std::istream& in, bool with_coords, ArrayCounts& counts) {
    const uint64_t left = bytes_left(in);
    const std::istream::pos_type start = in.tellg();
    if (left == UINT64_MAX || start == std::istream::pos_type(-1)) return false;
    uint64_t at = 0;
    const auto count_at = [&](uint64_t element_size, uint64_t& count) {
        if (left - at < sizeof count) return false;
        if (!in.read(reinterpret_cast<char*>(&count), sizeof count)) return false;
        at += sizeof count;
        if (count > (left - at) / element_size) return false;
        at += count * element_size;
        return static_cast<bool>(in.seekg(start + static_cast<std::streamoff>(at)));
    };
    uint64_t weights = 0;
    bool ok = count_at(sizeof(uint32_t), counts.offsets) && count_at(sizeof(uint32_t), counts.targets) &&
              count_at(sizeof(double), weights) && (!with_coords || count_at(sizeof(Coord), counts.coords)) &&
              left - at >= kChecksumBytes;
    ok = ok && counts.offsets >= 1 && counts.offsets - 1 <= static_cast<uint64_t>(INVALID_NODE) - 1 &&
         counts.targets <= 0xFFFFFFFFull && weights == counts.targets &&
         (counts.coords == 0 || counts.coords == counts.offsets - 1);
    in.clear();
    in.seekg(start);
    return ok && in.good();
}

// A graph file of version 3 with its counts known (counts_ahead), read once, with
// its checks in three roles: the checksum, the edge fingerprint, and the checks of
// ArrayGraph's constructor with the coordinate fingerprint. Each role takes the
// arrays in order, piece by piece (begin, piece, end). On one thread the reader
// hands each piece to the three roles as soon as it is read, while it is in cache;
// on a team (up to four threads, fixed roles) the reader only reads, and each role
// follows it on its own thread over the pieces read. With a team of two or three
// a thread takes several roles one after the other (the reader's first). The
// roles' results do not depend on where they ran. The checks are then reported in
// the order of the serial reader: a read that fails, the checksum, the graph's own
// checks (by its constructor, with its messages), the fingerprints.
class CheckedGraphRead {
public:
    // `header`: the reader that has read the file up to the offsets' count.
    CheckedGraphRead(std::istream& in, const ChecksummedReader& header, const ArrayCounts& counts, bool with_coords)
        : in_(in), arrays_count_(with_coords ? 4 : 3), crc_(header.sum()), edge_hash_(counts.offsets - 1, counts.targets),
          coordinate_hash_(counts.offsets - 1, counts.coords) {
        counts_[0] = counts.offsets;
        counts_[1] = counts.targets;
        counts_[2] = counts.targets;
        counts_[3] = counts.coords;
        arrays_.offsets.reserve(counts.offsets);
        arrays_.targets.reserve(counts.targets);
        arrays_.weights.reserve(counts.targets);
        arrays_.coords.reserve(counts.coords);
        prefer_huge_pages(arrays_.offsets.data(), counts.offsets * sizeof(uint32_t));
        prefer_huge_pages(arrays_.targets.data(), counts.targets * sizeof(uint32_t));
        prefer_huge_pages(arrays_.weights.data(), counts.targets * sizeof(double));
        prefer_huge_pages(arrays_.coords.data(), counts.coords * sizeof(Coord));
        for (int k = 0; k < 4; ++k) ends_[k] = (k == 0 ? 0 : ends_[k - 1]) + counts_[k] * kElementBytes[k];
    }

    std::unique_ptr<ArrayGraph> run(uint64_t stored_fingerprint, uint64_t stored_coordinate_fingerprint) {
        // A team pays off from about a megabyte on (the checks take a few ms per
        // 10 MB on one thread); below, one thread reads and checks each piece.
        constexpr ForkRule kFork{uint64_t{1} << 20, uint64_t{1} << 18};
        const int threads = threads_for_work(kRoles + 1, static_cast<double>(ends_[3]), kFork);
        ParallelErrors errors;
        if (threads < 2) {
            errors.run([&] { read(errors, true); });
        } else {
#pragma omp parallel num_threads(threads)
            {
                const int team = omp_get_num_threads();
                for (int role = omp_get_thread_num(); role <= kRoles; role += team)
                    errors.run([&] {
                        if (role == 0)
                            read(errors, team < 2);
                        else if (team >= 2)
                            follow(role, errors);
                    });
            }
        }
        errors.rethrow();
        ChecksummedReader::require_checksum("Invalid graph file: ", stored_crc_, crc_.value());
        std::unique_ptr<ArrayGraph> graph;
        if (valid_) {
            arrays_.fingerprint = edge_hash_.finish();
            arrays_.coordinate_fingerprint = coordinate_hash_.finish();
            graph = std::make_unique<ArrayGraph>(std::move(arrays_));
        } else {
            // The constructor says what is wrong.
            graph = std::make_unique<ArrayGraph>(std::move(arrays_.offsets), std::move(arrays_.targets),
                                                 std::move(arrays_.weights), std::move(arrays_.coords));
        }
        if (stored_fingerprint != graph->fingerprint() ||
            stored_coordinate_fingerprint != graph->coordinate_fingerprint())
            throw std::runtime_error(
                "Invalid graph file: the stored fingerprints are not those of the graph it holds");
        return graph;
    }

private:
    static constexpr int kRoles = 3;  // 1 the checksum, 2 the edge fingerprint, 3 the checks
    static constexpr std::size_t kElementBytes[4] = {sizeof(uint32_t), sizeof(uint32_t), sizeof(double),
                                                     sizeof(Coord)};
    // The reader's step in bytes: a piece stays in cache for the roles.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 16;

    // Elements per piece of array k, the same for the reader and the roles.
    static std::size_t piece_elements(int k) { return kPieceBytes / kElementBytes[k]; }

    const char* data(int k) const {
        switch (k) {
            case 0: return reinterpret_cast<const char*>(arrays_.offsets.data());
            case 1: return reinterpret_cast<const char*>(arrays_.targets.data());
            case 2: return reinterpret_cast<const char*>(arrays_.weights.data());
            default: return reinterpret_cast<const char*>(arrays_.coords.data());
        }
    }

    // The reader: each array's count (as read ahead) and elements, then the
    // stored checksum; `ready_` tells the roles how many bytes of the arrays'
    // elements, counted end to end, are in place. With `check`, it runs the
    // roles over each piece itself.
    void read(ParallelErrors& errors, bool check) {
        read_array(arrays_.offsets, 0, errors, check);
        read_array(arrays_.targets, 1, errors, check);
        read_array(arrays_.weights, 2, errors, check);
        if (arrays_count_ == 4) read_array(arrays_.coords, 3, errors, check);
        if (check)
            for (int role = 1; role <= kRoles; ++role) end(role);
        if (!in_.read(reinterpret_cast<char*>(&stored_crc_), sizeof stored_crc_))
            throw std::runtime_error("Invalid graph file: the bytes end before their checksum");
    }

    template <typename T>
    void read_array(std::vector<T>& v, int k, ParallelErrors& errors, bool check) {
        uint64_t found = 0;
        if (!in_.read(reinterpret_cast<char*>(&found), sizeof found))
            throw std::runtime_error("Failed to read vector size");
        if (found != counts_[k]) throw std::runtime_error("Invalid graph file: it changed while it was read");
        if (check)
            for (int role = 1; role <= kRoles; ++role) begin(role, k);
        const std::size_t step_elements = piece_elements(k);
        while (v.size() < counts_[k]) {
            const uint64_t first = v.size();
            const auto step = static_cast<std::size_t>(std::min<uint64_t>(step_elements, counts_[k] - first));
            // The piece is zeroed in place (within the capacity reserved: no
            // move), which brings its lines into cache, and read straight there
            // (as read_array does).
            v.resize(static_cast<std::size_t>(first) + step);
            if (!in_.read(reinterpret_cast<char*>(v.data() + first), static_cast<std::streamsize>(step * sizeof(T))))
                throw std::runtime_error("Failed to read vector data");
            if (check)
                for (int role = 1; role <= kRoles; ++role) piece(role, k, first, step);
            else
                ready_.store((k == 0 ? 0 : ends_[k - 1]) + v.size() * sizeof(T), std::memory_order_release);
            errors.checkpoint();
        }
    }

    // A role on its own thread: each piece once the reader has put it in place.
    // Interrupted (dropped: the first failure is kept) once anything failed.
    void follow(int role, ParallelErrors& errors) {
        for (int k = 0; k < arrays_count_; ++k) {
            begin(role, k);
            for (uint64_t first = 0; first < counts_[k]; first += piece_elements(k)) {
                const auto step = static_cast<std::size_t>(std::min<uint64_t>(piece_elements(k), counts_[k] - first));
                const uint64_t end = (k == 0 ? 0 : ends_[k - 1]) + (first + step) * kElementBytes[k];
                while (ready_.load(std::memory_order_acquire) < end) {
                    errors.checkpoint();
                    std::this_thread::yield();
                }
                piece(role, k, first, step);
            }
        }
        end(role);
    }

    void begin(int role, int k) {
        if (role == 1) crc_.update(&counts_[k], sizeof(uint64_t));
    }

    void piece(int role, int k, uint64_t first, std::size_t count) {
        const char* bytes = data(k) + first * kElementBytes[k];
        if (role == 1) {
            crc_.update(bytes, count * kElementBytes[k]);
        } else if (role == 2) {
            // Offsets, then a target and its weight per edge, once the weights are there.
            if (k == 0) edge_hash_.offsets(reinterpret_cast<const uint32_t*>(bytes), count);
            if (k == 2) edge_hash_.edges(arrays_.targets.data() + first, reinterpret_cast<const double*>(bytes), count);
        } else {
            check_piece(k, bytes, count);
        }
    }

    void end(int role) {
        if (role == 3) valid_ = valid_ && arrays_.offsets[0] == 0 && last_offset_ == counts_[1];
    }

    // ArrayGraph's checks (graph.cpp) as one flag, written so that they vectorize,
    // and the coordinate fingerprint.
    void check_piece(int k, const char* bytes, std::size_t count) {
        bool ok = true;
        if (k == 0) {
            const auto* offsets = reinterpret_cast<const uint32_t*>(bytes);
            ok = offsets[0] >= last_offset_;
            for (std::size_t i = 1; i < count; ++i) ok &= offsets[i] >= offsets[i - 1];
            last_offset_ = offsets[count - 1];
        } else if (k == 1) {
            const auto* targets = reinterpret_cast<const uint32_t*>(bytes);
            const uint64_t n = counts_[0] - 1;
            for (std::size_t i = 0; i < count; ++i) ok &= targets[i] < n;
        } else if (k == 2) {
            // Not negative and not NaN: w >= 0 is false for both.
            const auto* weights = reinterpret_cast<const double*>(bytes);
            for (std::size_t i = 0; i < count; ++i) ok &= weights[i] >= 0.0;
        } else {
            const auto* coords = reinterpret_cast<const Coord*>(bytes);
            for (std::size_t i = 0; i < count; ++i) ok &= valid_coord(coords[i]);
            coordinate_hash_.coords(coords, count);
        }
        valid_ = valid_ && ok;
    }

    std::istream& in_;
    const int arrays_count_;
    uint64_t counts_[4] = {};
    uint64_t ends_[4] = {};
    ArrayGraph::CheckedArrays arrays_;
    std::atomic<uint64_t> ready_{0};
    uint32_t stored_crc_ = 0;
    // The roles' states, each written by its role only.
    Crc32 crc_;
    EdgeFingerprintStream edge_hash_;
    CoordinateFingerprintStream coordinate_hash_;
    uint32_t last_offset_ = 0;
    bool valid_ = true;
};

}  // namespace

uint64_t graph_file_size(const ArrayGraph& graph) {
    const uint64_t header = sizeof(kMagic) + 2 * sizeof(uint32_t) + 2 * sizeof(uint64_t);
    const uint64_t count = sizeof(uint64_t);
    uint64_t size = header + 3 * count + graph.offsets().size() * sizeof(uint32_t) +
                    graph.targets().size() * sizeof(uint32_t) + graph.weights().size() * sizeof(double);
    if (graph.has_coordinates()) size += count + graph.coords().size() * sizeof(Coord);
    return size + kChecksumBytes;
}

void write_graph_file(std::ostream& out, const ArrayGraph& graph) {
    ChecksummedWriter w(out);
    w.bytes(kMagic, 4);
    w.u32(kGraphFileVersion);
    w.u32(graph.has_coordinates() ? kFlagCoords : 0u);
    w.u64(graph.fingerprint());
    w.u64(graph.coordinate_fingerprint());
    w.vector(graph.offsets());
    w.vector(graph.targets());
    w.vector(graph.weights());
    if (graph.has_coordinates()) w.vector(graph.coords());
    w.finish();
}

std::unique_ptr<ArrayGraph> read_graph_file(std::istream& in, uint32_t* version_read) {
    ChecksummedReader r(in);
    if (!r.magic(kMagic)) throw std::runtime_error("Invalid magic: expected NBRX");
    const uint32_t version = r.u32();
    if (version < 1 || version > kGraphFileVersion)
        throw std::runtime_error("Unsupported graph version: " + std::to_string(version));
    if (version_read != nullptr) *version_read = version;
    const bool checked = version >= kFirstCheckedGraphFileVersion;
    const uint32_t flags = r.u32();
    uint64_t stored_fingerprint = kUnknownFingerprint;
    uint64_t stored_coordinate_fingerprint = kUnknownFingerprint;
    if (checked) {
        stored_fingerprint = r.u64();
        stored_coordinate_fingerprint = r.u64();
    }
    ArrayCounts counts;
    if (checked && counts_ahead(in, (flags & kFlagCoords) != 0, counts))
        return CheckedGraphRead(in, r, counts, (flags & kFlagCoords) != 0)
            .run(stored_fingerprint, stored_coordinate_fingerprint);
    std::vector<uint32_t> offsets = r.vector<uint32_t>();
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    if (version == 1) {
        std::vector<EdgeRecord16> records = r.vector<EdgeRecord16>();
        targets.reserve(records.size());
        weights.reserve(records.size());
        for (const EdgeRecord16& e : records) {
            targets.push_back(e.target);
            weights.push_back(e.weight);
        }
    } else {
        targets = r.vector<uint32_t>();
        weights = r.vector<double>();
    }
    std::vector<Coord> coords;
    if (flags & kFlagCoords) coords = r.vector<Coord>();
    // The sum first: the arrays of a damaged file are not looked at.
    if (checked) r.verify("Invalid graph file: ");
    if (flags & kFlagCoords) {
        const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
        if (coords.size() != 0 && coords.size() != n)
            throw std::runtime_error("Invalid graph file: " + std::to_string(coords.size()) +
                                     " coordinates for " + std::to_string(n) + " nodes");
    }
    auto graph = std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                              std::move(coords));
    // With the sum right, a difference here means bytes written wrongly, not damage.
    if (checked && (stored_fingerprint != graph->fingerprint() ||
                    stored_coordinate_fingerprint != graph->coordinate_fingerprint()))
        throw std::runtime_error("Invalid graph file: the stored fingerprints are not those of the graph it holds");
    return graph;
}

void ArrayGraph::save(const std::string& path) const {
    std::ofstream out = open_for_writing(path, "save");
    write_graph_file(out, *this);
    finish_writing(out, path);
}

std::unique_ptr<ArrayGraph> ArrayGraph::load(const std::string& path) {
    std::ifstream in = open_for_reading(path, "load");
    return read_graph_file(in);
}

}  // namespace nubrix
