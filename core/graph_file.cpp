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
#include "core/positioned_read.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'B', 'R', 'X'};
constexpr uint32_t kFlagCoords = 1;
constexpr const char* kFingerprintsDiffer =
    "Invalid graph file: the stored fingerprints are not those of the graph it holds";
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
// its checks in four roles: the checksum, the edge fingerprint, the checks of
// ArrayGraph's constructor, and the coordinate fingerprint. Each role takes the
// arrays it looks at in order, piece by piece (begin, piece, end). On one thread
// the reader hands each piece to the roles as soon as it is read, while it is in
// cache; on a team the readers only read, and each role follows them on its own
// thread over the pieces read. One reader takes the arrays from the stream, one
// after the other; bytes that can also be read by position (a file, a buffer in
// memory: PositionedSource) get up to three readers on a team of five or more,
// each filling its own arrays at their places (offsets and targets; weights;
// coordinates), so that the edge fingerprint, a chain of steps over every word
// in order that no thread can share, finds its targets and weights already
// read. With a smaller team a thread takes several roles one after the other
// (readers first, which wait for nobody). When every role and reader has a
// thread, the first reader, once the edges are in, checks the stored edge
// fingerprint from the back (EdgeFingerprintRewind) while the edge fingerprint's
// role goes on from the front: the two take the pieces of the edges from either
// end until they meet, which halves the chain that bounds the read. The roles'
// results do not depend on where they ran, nor on where the two met. The checks
// are then reported in the order of the serial reader: a read that fails, the
// checksum, the graph's own checks (by its constructor, with its messages), the
// fingerprints.
class CheckedGraphRead {
public:
    // `header`: the reader that has read the file up to the offsets' count, at
    // `start` in `file` when it is given (the same bytes, read by position).
    CheckedGraphRead(std::istream& in, const ChecksummedReader& header, const ArrayCounts& counts, bool with_coords,
                     const PositionedSource* file, uint64_t start)
        : in_(in),
          file_(file),
          arrays_count_(with_coords ? 4 : 3),
          crc_(header.sum()),
          edge_hash_(counts.offsets - 1, counts.targets),
          coordinate_hash_(counts.offsets - 1, counts.coords) {
        for (std::atomic<uint64_t>& ready : ready_) ready.store(0, std::memory_order_relaxed);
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
        for (int k = 0; k < 4; ++k) {
            ends_[k] = (k == 0 ? 0 : ends_[k - 1]) + counts_[k] * kElementBytes[k];
            count_at_[k] = start + (k == 0 ? 0 : ends_[k - 1]) + static_cast<uint64_t>(k) * sizeof(uint64_t);
        }
        checksum_at_ = count_at_[arrays_count_ - 1] + sizeof(uint64_t) + counts_[arrays_count_ - 1] *
                                                                              kElementBytes[arrays_count_ - 1];
        edge_pieces_ = (counts.targets + piece_elements(2) - 1) / piece_elements(2);
        edge_pieces_left_.store(static_cast<int64_t>(edge_pieces_), std::memory_order_relaxed);
    }

    std::unique_ptr<ArrayGraph> run(uint64_t stored_fingerprint, uint64_t stored_coordinate_fingerprint) {
        rewind_ = EdgeFingerprintRewind(stored_fingerprint);
        // A team pays off from about a megabyte on (the checks take a few ms per
        // 10 MB on one thread); below, one thread reads and checks each piece.
        constexpr ForkRule kFork{uint64_t{1} << 20, uint64_t{1} << 18};
        const int threads = threads_for_work((file_ != nullptr ? kMostReaders : 1) + kRoles,
                                             static_cast<double>(ends_[3]), kFork);
        ParallelErrors errors;
        if (threads < 2) {
            errors.run([&] { read(errors, true); });
        } else {
#pragma omp parallel num_threads(threads)
            {
                const int team = omp_get_num_threads();
                if (team < 2) {
                    errors.run([&] { read(errors, true); });
                } else {
                    // Readers first, then the roles; the coordinate fingerprint
                    // goes with the checks unless the team has a thread for it.
                    const int readers = file_ != nullptr ? std::max(1, std::min(kMostReaders, team - 3)) : 1;
                    const int followers = team - readers >= kRoles ? kRoles : kRoles - 1;
                    // The edge fingerprint from both ends, when the first reader
                    // and the role from the front each have a thread of their own.
                    const bool both_ends = rewind_.possible() && team >= readers + followers;
                    for (int slot = omp_get_thread_num(); slot < readers + followers; slot += team)
                        errors.run([&] {
                            const int role = slot - readers + 1;
                            if (slot >= readers)
                                follow(role, role == followers ? kRoles : role, errors, both_ends);
                            else if (readers == 1)
                                read(errors, false);
                            else
                                read_by_position(slot, readers, errors);
                            if (slot == 0 && both_ends) rewind_edges(errors);
                        });
                }
            }
        }
        errors.rethrow();
        // The stream after the graph's last byte, as the stream reader leaves it.
        if (read_by_position_) in_.seekg(static_cast<std::streamoff>(checksum_at_ + sizeof stored_crc_));
        ChecksummedReader::require_checksum("Invalid graph file: ", stored_crc_, crc_.value());
        std::unique_ptr<ArrayGraph> graph;
        if (valid_) {
            // From both ends, the edges have the stored fingerprint exactly when
            // the two met.
            if (rewound_ && !rewind_.meets(edge_hash_)) throw std::runtime_error(kFingerprintsDiffer);
            arrays_.fingerprint = rewound_ ? stored_fingerprint : edge_hash_.finish();
            arrays_.coordinate_fingerprint = coordinate_hash_.finish();
            graph = std::make_unique<ArrayGraph>(std::move(arrays_));
        } else {
            // The constructor says what is wrong.
            graph = std::make_unique<ArrayGraph>(std::move(arrays_.offsets), std::move(arrays_.targets),
                                                 std::move(arrays_.weights), std::move(arrays_.coords));
        }
        if (stored_fingerprint != graph->fingerprint() ||
            stored_coordinate_fingerprint != graph->coordinate_fingerprint())
            throw std::runtime_error(kFingerprintsDiffer);
        return graph;
    }

private:
    // 1 the checksum, 2 the edge fingerprint, 3 the checks, 4 the coordinate fingerprint
    static constexpr int kRoles = 4;
    static constexpr int kMostReaders = 3;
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

    // The stream reader: each array's count (as read ahead) and elements, then
    // the stored checksum; `ready_` tells the roles how many elements of each
    // array are in place. With `check`, it runs the roles over each piece itself.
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
        StreamReads reads(in_);
        while (v.size() < counts_[k]) {
            const uint64_t first = v.size();
            const auto step = static_cast<std::size_t>(std::min<uint64_t>(step_elements, counts_[k] - first));
            // The piece is zeroed in place (within the capacity reserved: no
            // move), which brings its lines into cache, and read straight there
            // (as read_array does).
            v.resize(static_cast<std::size_t>(first) + step);
            if (!reads.read(reinterpret_cast<char*>(v.data() + first), step * sizeof(T)))
                throw std::runtime_error("Failed to read vector data");
            if (check)
                for (int role = 1; role <= kRoles; ++role) piece(role, k, first, step);
            else
                ready_[k].store(v.size(), std::memory_order_release);
            errors.checkpoint();
        }
    }

    // Reader `reader` of `readers` (2 or 3) on a team: its arrays read by
    // position, each count compared with the one read ahead, then the stored
    // checksum (by the first reader). Each array has one reader, which sizes it
    // piece by piece as the stream reader does.
    void read_by_position(int reader, int readers, ParallelErrors& errors) {
        for (int k = 0; k < arrays_count_; ++k) {
            if (reader_of(k, readers) != reader) continue;
            switch (k) {
                case 0: read_array_at(arrays_.offsets, 0, errors); break;
                case 1: read_array_at(arrays_.targets, 1, errors); break;
                case 2: read_array_at(arrays_.weights, 2, errors); break;
                default: read_array_at(arrays_.coords, 3, errors); break;
            }
        }
        if (reader == 0) {
            if (!file_->read_at(&stored_crc_, sizeof stored_crc_, checksum_at_))
                throw std::runtime_error("Invalid graph file: the bytes end before their checksum");
            read_by_position_ = true;
        }
    }

    // Offsets and targets go to the first reader, weights to the second, and
    // coordinates to the third (with two, to the first, after the targets).
    static int reader_of(int k, int readers) {
        if (k == 2) return 1;
        if (k == 3 && readers > 2) return 2;
        return 0;
    }

    template <typename T>
    void read_array_at(std::vector<T>& v, int k, ParallelErrors& errors) {
        uint64_t found = 0;
        if (!file_->read_at(&found, sizeof found, count_at_[k])) throw std::runtime_error("Failed to read vector size");
        if (found != counts_[k]) throw std::runtime_error("Invalid graph file: it changed while it was read");
        const std::size_t step_elements = piece_elements(k);
        const uint64_t at = count_at_[k] + sizeof(uint64_t);
        while (v.size() < counts_[k]) {
            const uint64_t first = v.size();
            const auto step = static_cast<std::size_t>(std::min<uint64_t>(step_elements, counts_[k] - first));
            v.resize(static_cast<std::size_t>(first) + step);
            if (!file_->read_at(v.data() + first, step * sizeof(T), at + first * sizeof(T)))
                throw std::runtime_error("Failed to read vector data");
            ready_[k].store(v.size(), std::memory_order_release);
            errors.checkpoint();
        }
    }

    // Roles first_role to last_role on one thread: each piece, once the readers
    // have put it in place, to each of them that looks at its array. With
    // `both_ends`, the edge fingerprint's role (alone on its thread) takes the
    // weights' pieces from the front only while rewind_edges has not taken them.
    // Interrupted (dropped: the first failure is kept) once anything failed.
    void follow(int first_role, int last_role, ParallelErrors& errors, bool both_ends) {
        const bool claims = both_ends && first_role == 2 && last_role == 2;
        const auto any_takes = [&](int k) {
            for (int role = first_role; role <= last_role; ++role)
                if (takes(role, k)) return true;
            return false;
        };
        for (int k = 0; k < arrays_count_; ++k) {
            if (!any_takes(k)) continue;
            for (int role = first_role; role <= last_role; ++role)
                if (takes(role, k)) begin(role, k);
            for (uint64_t first = 0; first < counts_[k]; first += piece_elements(k)) {
                if (k == 2 && claims && edge_pieces_left_.fetch_sub(1, std::memory_order_relaxed) <= 0) break;
                const auto step = static_cast<std::size_t>(std::min<uint64_t>(piece_elements(k), counts_[k] - first));
                wait_for(k, first + step, errors);
                // The edge fingerprint takes a weight with its target.
                if (k == 2 && first_role <= 2 && 2 <= last_role) wait_for(1, first + step, errors);
                for (int role = first_role; role <= last_role; ++role)
                    if (takes(role, k)) piece(role, k, first, step);
            }
        }
        for (int role = first_role; role <= last_role; ++role) end(role);
    }

    // The edge fingerprint from the back, on the first reader's thread once the
    // targets and weights are all in place: the weights' pieces from the last on,
    // each claimed against the role from the front (edge_pieces_left_), so that
    // each piece is taken by one of the two and the two meet.
    void rewind_edges(ParallelErrors& errors) {
        wait_for(1, counts_[1], errors);
        wait_for(2, counts_[2], errors);
        rewound_ = true;
        const std::size_t step = piece_elements(2);
        uint64_t first = edge_pieces_ * step;
        while (first > 0 && edge_pieces_left_.fetch_sub(1, std::memory_order_relaxed) > 0) {
            first -= step;
            const auto count = static_cast<std::size_t>(std::min<uint64_t>(step, counts_[2] - first));
            rewind_.edges(arrays_.targets.data() + first, arrays_.weights.data() + first, count);
            errors.checkpoint();
        }
    }

    // Whether `role` looks at array k: the edge fingerprint at the offsets and,
    // with the weights, the targets; the coordinate fingerprint at the
    // coordinates; the others at every array.
    static bool takes(int role, int k) {
        if (role == 2) return k == 0 || k == 2;
        if (role == 4) return k == 3;
        return true;
    }

    // Until array k has `count` elements in place (or anything failed).
    void wait_for(int k, uint64_t count, ParallelErrors& errors) const {
        while (ready_[k].load(std::memory_order_acquire) < count) {
            errors.checkpoint();
            std::this_thread::yield();
        }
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
        } else if (role == 3) {
            check_piece(k, bytes, count);
        } else if (k == 3) {
            coordinate_hash_.coords(reinterpret_cast<const Coord*>(bytes), count);
        }
    }

    void end(int role) {
        if (role == 3) valid_ = valid_ && arrays_.offsets[0] == 0 && last_offset_ == counts_[1];
    }

    // ArrayGraph's checks (graph.cpp) as one flag, written so that they vectorize.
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
        }
        valid_ = valid_ && ok;
    }

    std::istream& in_;
    const PositionedSource* const file_;
    const int arrays_count_;
    uint64_t counts_[4] = {};
    uint64_t ends_[4] = {};
    uint64_t count_at_[4] = {};  // where each array's count lies in the file
    uint64_t checksum_at_ = 0;
    ArrayGraph::CheckedArrays arrays_;
    std::atomic<uint64_t> ready_[4];  // elements of each array in place
    uint32_t stored_crc_ = 0;
    bool read_by_position_ = false;
    // The roles' states, each written by its role only.
    Crc32 crc_;
    EdgeFingerprintStream edge_hash_;
    CoordinateFingerprintStream coordinate_hash_;
    // The edge fingerprint from the back (rewind_edges): the weights' pieces not
    // yet taken from either end, and whether it ran.
    EdgeFingerprintRewind rewind_{kUnknownFingerprint};
    uint64_t edge_pieces_ = 0;
    std::atomic<int64_t> edge_pieces_left_{0};
    bool rewound_ = false;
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

std::unique_ptr<ArrayGraph> read_graph_file(std::istream& in, uint32_t* version_read, const PositionedSource* file) {
    ChecksummedReader r(in, file);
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
    if (checked && counts_ahead(in, (flags & kFlagCoords) != 0, counts)) {
        // The bytes read by position too, when they are those of the stream: a
        // file's (ArrayGraph::load), or a buffer's (a stream in memory is one).
        if (file == nullptr) file = dynamic_cast<const PositionedSource*>(&in);
        const std::istream::pos_type start = in.tellg();
        const uint64_t left = bytes_left(in);
        const bool positioned = file != nullptr && file->usable() && start != std::istream::pos_type(-1) &&
                                left != UINT64_MAX && file->size() == static_cast<uint64_t>(start) + left;
        return CheckedGraphRead(in, r, counts, (flags & kFlagCoords) != 0, positioned ? file : nullptr,
                                positioned ? static_cast<uint64_t>(start) : 0)
            .run(stored_fingerprint, stored_coordinate_fingerprint);
    }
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
        throw std::runtime_error(kFingerprintsDiffer);
    return graph;
}

void ArrayGraph::save(const std::string& path) const {
    std::ofstream out = open_for_writing(path, "save");
    write_graph_file(out, *this);
    finish_writing(out, path);
}

std::unique_ptr<ArrayGraph> ArrayGraph::load(const std::string& path) {
    std::ifstream in = open_for_reading(path, "load");
    const PositionedFile file(path);
    return read_graph_file(in, nullptr, &file);
}

}  // namespace nubrix
