#include "geo/elevation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/binary_io.h"
#include "core/file_path.h"
#include "core/positioned_read.h"
#include "geo/srtm.h"

namespace nubrix {

namespace {

constexpr char kMagic[4] = {'N', 'E', 'L', 'V'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kFirstCheckedVersion = 2;  // with the fingerprint and the checksum

// Every one-degree tile a valid coordinate can fall in: lat_floor -90..90 and
// lon_floor -180..180 (the poles and the antimeridian name tiles of their own).
// 181 * 361 = 65,341 tiles, so a tile number fits 16 bits with one value to spare.
constexpr uint32_t kLonTiles = 361;
constexpr uint32_t kTileCount = 181 * kLonTiles;
constexpr uint16_t kNoTile = 0xFFFF;
static_assert(kTileCount <= kNoTile, "tile numbers must fit 16 bits");

// floor(x) for x in [-180, 180]: truncation, one less for a negative fraction.
// Without SSE4.1 std::floor is a library call, and it ran twice per node.
int32_t floor_degree(double x) {
    const auto t = static_cast<int32_t>(x);
    return static_cast<double>(t) > x ? t - 1 : t;
}

// The tile holding c, or kNoTile when c is NaN, infinite or off the globe, so
// that no such value reaches the integer conversion.
uint16_t tile_number(const Coord& c) {
    if (!(c.lat >= -90.0 && c.lat <= 90.0 && c.lon >= -180.0 && c.lon <= 180.0)) return kNoTile;
    const auto lat = static_cast<uint32_t>(floor_degree(c.lat) + 90);
    const auto lon = static_cast<uint32_t>(floor_degree(c.lon) + 180);
    return static_cast<uint16_t>(lat * kLonTiles + lon);
}

int32_t tile_lat_floor(uint32_t tile) { return static_cast<int32_t>(tile / kLonTiles) - 90; }
int32_t tile_lon_floor(uint32_t tile) { return static_cast<int32_t>(tile % kLonTiles) - 180; }

// Absence (a missing file or directory) is an answer; any other failure to find
// out is an error.
bool tile_exists(const std::string& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) throw std::filesystem::filesystem_error("exists", path, ec);
    return found;
}

// The tile directory must be there: a mistyped, empty or wrong path would read as
// a directory without tiles and give NaN everywhere without a word (an empty one
// would even name the root directory). Absence of a single tile keeps its nodes
// NaN; absence of the whole directory is an error.
void require_tile_directory(const std::string& srtm_dir) {
    if (srtm_dir.empty())
        throw std::invalid_argument(
            "load_srtm_elevation: srtm_dir must name the directory of the .hgt tiles, got \"\"");
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(srtm_dir, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        throw std::runtime_error("SRTM directory not found: " + srtm_dir);
    if (ec) throw std::filesystem::filesystem_error("exists", srtm_dir, ec);
    if (!std::filesystem::is_directory(status))
        throw std::runtime_error("SRTM directory path is not a directory: " + srtm_dir);
}

}  // namespace

ElevationData elevation_from_array(std::vector<double> elevations) {
    ElevationData out;
    out.node_elevation = std::move(elevations);
    return out;
}

ElevationData load_srtm_elevation(const ArrayGraph& graph, const std::string& srtm_dir) {
    require_plain_path(srtm_dir, "load_srtm_elevation");
    const uint32_t n = graph.node_count();
    const std::vector<Coord>& coords = graph.coords();
    const std::size_t located = std::min<std::size_t>(n, coords.size());

    ElevationData out;
    out.node_elevation.assign(n, std::numeric_limits<double>::quiet_NaN());
    out.coordinate_fingerprint = graph.coordinate_fingerprint();
    if (located == 0) return out;

    // Count the nodes of each tile, listing the tiles in the order of their
    // lowest node. Tiles are then read one after the other, each once, so one
    // tile is in memory however many a country-wide graph touches.
    std::vector<uint32_t> start(kTileCount + 1, 0);
    std::vector<uint16_t> tiles;
    for (std::size_t u = 0; u < located; ++u) {
        const uint16_t t = tile_number(coords[u]);
        if (t != kNoTile && start[t + 1u]++ == 0) tiles.push_back(t);
    }

    // The nodes of each tile, in ascending id: a stable counting sort on the tile
    // number, skipped when all located nodes share one tile (a city's graph).
    std::vector<uint32_t> nodes;
    if (tiles.size() > 1) {
        for (uint32_t t = 0; t < kTileCount; ++t) start[t + 1] += start[t];
        std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
        nodes.resize(start[kTileCount]);
        for (std::size_t u = 0; u < located; ++u) {
            const uint16_t t = tile_number(coords[u]);
            if (t != kNoTile) nodes[cursor[t]++] = static_cast<uint32_t>(u);
        }
    }

    if (!tiles.empty()) require_tile_directory(srtm_dir);
    for (const uint16_t t : tiles) {
        const int32_t lat_floor = tile_lat_floor(t);
        const int32_t lon_floor = tile_lon_floor(t);
        const std::string path = srtm_dir + "/" + hgt_tile_name(lat_floor, lon_floor);
        if (!tile_exists(path)) continue;
        const HgtTile tile = read_hgt_tile(path, lat_floor, lon_floor);
        const auto sample = [&](std::size_t u) {
            out.node_elevation[u] = sample_hgt_tile(tile, coords[u].lat - static_cast<double>(lat_floor),
                                                    coords[u].lon - static_cast<double>(lon_floor));
        };
        if (nodes.empty()) {
            for (std::size_t u = 0; u < located; ++u)
                if (tile_number(coords[u]) == t) sample(u);
        } else {
            for (uint32_t i = start[t]; i < start[t + 1u]; ++i) sample(nodes[i]);
        }
    }
    return out;
}

void save_elevation(const ElevationData& elevation, const std::string& path) {
    std::ofstream out = open_for_writing(path, "save_elevation");
    ChecksummedWriter w(out);
    w.bytes(kMagic, 4);
    w.u32(kVersion);
    w.u64(elevation.coordinate_fingerprint);
    w.vector(elevation.node_elevation);
    w.finish();
    finish_writing(out, path);
}

ElevationData load_elevation(const std::string& path) {
    std::ifstream in = open_for_reading(path, "load_elevation");
    const PositionedFile file(path);
    ChecksummedReader r(in, &file);
    if (!r.magic(kMagic)) throw std::runtime_error("Invalid magic: expected NELV");
    const uint32_t version = r.u32();
    if (version != 1 && version != kVersion)
        throw std::runtime_error("Unsupported elevation version: " + std::to_string(version));
    const bool checked = version >= kFirstCheckedVersion;
    const uint64_t fingerprint = checked ? r.u64() : kUnknownFingerprint;
    ElevationData out = elevation_from_array(r.vector<double>());
    if (checked) r.verify("Invalid elevation file: ");
    out.coordinate_fingerprint = fingerprint;
    return out;
}

}  // namespace nubrix
