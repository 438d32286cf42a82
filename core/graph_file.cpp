// The graph file, magic "NBRX": version 3 is written, versions 1 to 3 are read.
#include "core/graph_file.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/binary_io.h"
#include "core/file_path.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'B', 'R', 'X'};
constexpr uint32_t kFlagCoords = 1;
static_assert(sizeof(Coord) == 16, "coordinates are stored as two f64");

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
