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

// A graph file of version 3 with its counts known (counts_ahead), read by up to
// four threads in fixed roles: the reader takes the bytes off the stream into the
// arrays, piece by piece, and the others follow it over the pieces read, each
// with one of the checks: the checksum, the edge fingerprint, and the checks of
// ArrayGraph's constructor with the coordinate fingerprint. With fewer threads a
// thread takes several roles one after the other (the reader's first), so every
// result is that of a single thread. The checks are then reported in the order
// of the serial reader: a read that fails, the checksum, the graph's own checks
// (by its constructor, with its messages), the fingerprints.
class CheckedGraphRead {
public:
    // `header`: the reader that has read the file up to the offsets' count.
    CheckedGraphRead(std::istream& in, const ChecksummedReader& header, const ArrayCounts& counts, bool with_coords)
        : in_(in), counts_(counts), with_coords_(with_coords), crc_(header.sum()) {
        arrays_.offsets.reserve(counts.offsets);
        arrays_.targets.reserve(counts.targets);
        arrays_.weights.reserve(counts.targets);
        arrays_.coords.reserve(counts.coords);
        ends_[0] = counts.offsets * sizeof(uint32_t);
        ends_[1] = ends_[0] + counts.targets * sizeof(uint32_t);
        ends_[2] = ends_[1] + counts.targets * sizeof(double);
        ends_[3] = ends_[2] + counts.coords * sizeof(Coord);
    }

    std::unique_ptr<ArrayGraph> run(uint64_t stored_fingerprint, uint64_t stored_coordinate_fingerprint) {
        // A team pays off from about a megabyte on (the checks take a few ms per
        // 10 MB on one thread); below, the roles run one after the other here.
        constexpr ForkRule kFork{uint64_t{1} << 20, uint64_t{1} << 18};
        const int threads = threads_for_work(kRoles, static_cast<double>(ends_[3]), kFork);
        ParallelErrors errors;
        if (threads < 2) {
            for (int role = 0; role < kRoles; ++role) errors.run([&] { run_role(role, errors); });
        } else {
#pragma omp parallel num_threads(threads)
            {
                const int team = omp_get_num_threads();
                for (int role = omp_get_thread_num(); role < kRoles; role += team)
                    errors.run([&] { run_role(role, errors); });
            }
        }
        errors.rethrow();
        ChecksummedReader::require_checksum("Invalid graph file: ", stored_crc_, crc_.value());
        std::unique_ptr<ArrayGraph> graph;
        if (valid_) {
            arrays_.fingerprint = fingerprint_;
            arrays_.coordinate_fingerprint = coordinate_fingerprint_;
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
    static constexpr int kRoles = 4;
    // Bytes a follower takes at a time, and the reader's step.
    static constexpr std::size_t kPiece = std::size_t{1} << 16;

    void run_role(int role, ParallelErrors& errors) {
        switch (role) {
            case 0: read(errors); break;
            case 1: sum(errors); break;
            case 2: hash_edges(errors); break;
            default: check(errors); break;
        }
    }

    // The reader: each array's count (as read ahead) and elements, then the
    // stored checksum; `ready_` tells the others how many bytes of the arrays'
    // elements, counted end to end, are in place.
    void read(ParallelErrors& errors) {
        read_array(arrays_.offsets, counts_.offsets, 0, errors);
        read_array(arrays_.targets, counts_.targets, ends_[0], errors);
        read_array(arrays_.weights, counts_.targets, ends_[1], errors);
        if (with_coords_) read_array(arrays_.coords, counts_.coords, ends_[2], errors);
        if (!in_.read(reinterpret_cast<char*>(&stored_crc_), sizeof stored_crc_))
            throw std::runtime_error("Invalid graph file: the bytes end before their checksum");
    }

    template <typename T>
    void read_array(std::vector<T>& v, uint64_t count, uint64_t before, ParallelErrors& errors) {
        uint64_t found = 0;
        if (!in_.read(reinterpret_cast<char*>(&found), sizeof found))
            throw std::runtime_error("Failed to read vector size");
        if (found != count) throw std::runtime_error("Invalid graph file: it changed while it was read");
        constexpr std::size_t kStep = kPiece / sizeof(T);
        std::unique_ptr<T[]> buffer(new T[kStep]);
        while (v.size() < count) {
            const auto step = static_cast<std::size_t>(std::min<uint64_t>(kStep, count - v.size()));
            if (!in_.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(step * sizeof(T))))
                throw std::runtime_error("Failed to read vector data");
            v.insert(v.end(), buffer.get(), buffer.get() + step);  // within the capacity reserved: no move
            ready_.store(before + v.size() * sizeof(T), std::memory_order_release);
            errors.checkpoint();
        }
    }

    // Waits until the reader has put the arrays' bytes up to `end` in place;
    // Interrupted (dropped: the first failure is kept) once anything failed.
    void wait_for(uint64_t end, ParallelErrors& errors) const {
        while (ready_.load(std::memory_order_acquire) < end) {
            errors.checkpoint();
            std::this_thread::yield();
        }
    }

    // Calls body(first, count) over the elements of one array in pieces, each once read.
    template <typename T, typename Body>
    void follow(const T* data, uint64_t count, uint64_t before, ParallelErrors& errors, Body&& body) const {
        constexpr std::size_t kStep = kPiece / sizeof(T);
        for (uint64_t i = 0; i < count; i += kStep) {
            const auto step = static_cast<std::size_t>(std::min<uint64_t>(kStep, count - i));
            wait_for(before + (i + step) * sizeof(T), errors);
            body(data + i, step);
        }
    }

    void sum(ParallelErrors& errors) {
        const auto add = [this](const auto* first, std::size_t count) { crc_.update(first, count * sizeof(*first)); };
        const uint64_t array_counts[3] = {counts_.offsets, counts_.targets, counts_.targets};
        crc_.update(&array_counts[0], sizeof(uint64_t));
        follow(arrays_.offsets.data(), counts_.offsets, 0, errors, add);
        crc_.update(&array_counts[1], sizeof(uint64_t));
        follow(arrays_.targets.data(), counts_.targets, ends_[0], errors, add);
        crc_.update(&array_counts[2], sizeof(uint64_t));
        follow(arrays_.weights.data(), counts_.targets, ends_[1], errors, add);
        if (with_coords_) {
            crc_.update(&counts_.coords, sizeof(uint64_t));
            follow(arrays_.coords.data(), counts_.coords, ends_[2], errors, add);
        }
    }

    void hash_edges(ParallelErrors& errors) {
        EdgeFingerprintStream stream(counts_.offsets - 1, counts_.targets);
        follow(arrays_.offsets.data(), counts_.offsets, 0, errors,
               [&stream](const uint32_t* first, std::size_t count) { stream.offsets(first, count); });
        const uint32_t* targets = arrays_.targets.data();
        follow(arrays_.weights.data(), counts_.targets, ends_[1], errors,
               [&](const double* first, std::size_t count) {
                   stream.edges(targets + (first - arrays_.weights.data()), first, count);
               });
        fingerprint_ = stream.finish();
    }

    // ArrayGraph's checks (graph.cpp), as one flag, and the coordinate fingerprint.
    void check(ParallelErrors& errors) {
        const uint64_t n = counts_.offsets - 1;
        bool ok = true;
        uint32_t previous = 0;
        follow(arrays_.offsets.data(), counts_.offsets, 0, errors, [&](const uint32_t* first, std::size_t count) {
            bool piece_ok = first[0] >= previous;
            for (std::size_t i = 1; i < count; ++i) piece_ok &= first[i] >= first[i - 1];
            previous = first[count - 1];
            ok &= piece_ok;
        });
        ok &= arrays_.offsets[0] == 0 && previous == counts_.targets;
        follow(arrays_.targets.data(), counts_.targets, ends_[0], errors, [&](const uint32_t* first, std::size_t count) {
            bool piece_ok = true;
            for (std::size_t i = 0; i < count; ++i) piece_ok &= first[i] < n;
            ok &= piece_ok;
        });
        follow(arrays_.weights.data(), counts_.targets, ends_[1], errors, [&](const double* first, std::size_t count) {
            // Not negative and not NaN: w >= 0 is false for both.
            bool piece_ok = true;
            for (std::size_t i = 0; i < count; ++i) piece_ok &= first[i] >= 0.0;
            ok &= piece_ok;
        });
        CoordinateFingerprintStream stream(n, counts_.coords);
        follow(arrays_.coords.data(), counts_.coords, ends_[2], errors, [&](const Coord* first, std::size_t count) {
            bool piece_ok = true;
            for (std::size_t i = 0; i < count; ++i) piece_ok &= valid_coord(first[i]);
            ok &= piece_ok;
            stream.coords(first, count);
        });
        coordinate_fingerprint_ = stream.finish();
        valid_ = ok;
    }

    std::istream& in_;
    const ArrayCounts counts_;
    const bool with_coords_;
    uint64_t ends_[4] = {};
    ArrayGraph::CheckedArrays arrays_;
    std::atomic<uint64_t> ready_{0};
    uint32_t stored_crc_ = 0;
    Crc32 crc_;
    uint64_t fingerprint_ = kUnknownFingerprint;
    uint64_t coordinate_fingerprint_ = kUnknownFingerprint;
    bool valid_ = false;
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
