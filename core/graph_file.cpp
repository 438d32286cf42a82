// The graph file, magic "NBRX": version 2 is written, versions 1 and 2 are read.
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
constexpr uint32_t kVersion = 2;
constexpr uint32_t kFlagCoords = 1;
static_assert(sizeof(Coord) == 16, "coordinates are stored as two f64");

}  // namespace

uint64_t graph_file_size(const ArrayGraph& graph) {
    const uint64_t header = sizeof(kMagic) + 2 * sizeof(uint32_t);
    const uint64_t count = sizeof(uint64_t);
    uint64_t size = header + 3 * count + graph.offsets().size() * sizeof(uint32_t) +
                    graph.targets().size() * sizeof(uint32_t) + graph.weights().size() * sizeof(double);
    if (graph.has_coordinates()) size += count + graph.coords().size() * sizeof(Coord);
    return size;
}

void write_graph_file(std::ostream& out, const ArrayGraph& graph) {
    out.write(kMagic, 4);
    write_u32(out, kVersion);
    write_u32(out, graph.has_coordinates() ? kFlagCoords : 0u);
    write_vector(out, graph.offsets());
    write_vector(out, graph.targets());
    write_vector(out, graph.weights());
    if (graph.has_coordinates()) write_vector(out, graph.coords());
}

std::unique_ptr<ArrayGraph> read_graph_file(std::istream& in) {
    if (!read_magic(in, kMagic)) throw std::runtime_error("Invalid magic: expected NBRX");
    const uint32_t version = read_u32(in);
    if (version != 1 && version != 2)
        throw std::runtime_error("Unsupported graph version: " + std::to_string(version));
    const uint32_t flags = read_u32(in);
    std::vector<uint32_t> offsets = read_vector<uint32_t>(in);
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    if (version == 1) {
        std::vector<EdgeRecord16> records = read_vector<EdgeRecord16>(in);
        targets.reserve(records.size());
        weights.reserve(records.size());
        for (const EdgeRecord16& r : records) {
            targets.push_back(r.target);
            weights.push_back(r.weight);
        }
    } else {
        targets = read_vector<uint32_t>(in);
        weights = read_vector<double>(in);
    }
    std::vector<Coord> coords;
    if (flags & kFlagCoords) {
        coords = read_vector<Coord>(in);
        const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
        if (coords.size() != 0 && coords.size() != n)
            throw std::runtime_error("Invalid graph file: " + std::to_string(coords.size()) +
                                     " coordinates for " + std::to_string(n) + " nodes");
    }
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::move(coords));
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
