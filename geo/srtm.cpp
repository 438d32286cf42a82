#include "geo/srtm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/file_path.h"

namespace nubrix {

namespace {

constexpr std::streamoff kBytes1201 = 2LL * 1201 * 1201;  // 2,884,802
constexpr std::streamoff kBytes3601 = 2LL * 3601 * 3601;  // 25,934,402

double sample_value(int16_t s) {
    return s == kHgtVoid ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(s);
}

}  // namespace

std::string hgt_tile_name(int32_t lat_floor, int32_t lon_floor) {
    // Integers only, so the process locale cannot change the text. The longest
    // name any pair of 32-bit values gives is 26 characters.
    char name[32];
    std::snprintf(name, sizeof name, "%c%02ld%c%03ld.hgt", lat_floor >= 0 ? 'N' : 'S',
                  std::labs(static_cast<long>(lat_floor)), lon_floor >= 0 ? 'E' : 'W',
                  std::labs(static_cast<long>(lon_floor)));
    return name;
}

HgtTile read_hgt_tile(const std::string& path, int32_t lat_floor, int32_t lon_floor) {
    require_plain_path(path, "read_hgt_tile");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("Cannot open HGT file: " + path);
    const std::streamoff size = in.tellg();
    uint32_t side = 0;
    if (size == kBytes1201) side = 1201;
    else if (size == kBytes3601) side = 3601;
    else throw std::runtime_error("Unexpected HGT file size: " + path);
    in.seekg(0);

    HgtTile tile;
    tile.lat_floor = lat_floor;
    tile.lon_floor = lon_floor;
    tile.side = side;
    tile.samples.resize(static_cast<std::size_t>(side) * side);
    // The file is read straight into the samples, then each big-endian pair is
    // swapped in place: no second buffer for a 26 MB tile.
    if (!in.read(reinterpret_cast<char*>(tile.samples.data()), size))
        throw std::runtime_error("Unexpected HGT file size: " + path);
    for (int16_t& s : tile.samples) {
        const auto u = static_cast<uint16_t>(s);
        s = static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
    }
    return tile;
}

double sample_hgt_tile(const HgtTile& tile, double fy, double fx) {
    const std::size_t side = tile.side;
    if (side < 2 || tile.samples.size() != side * side)
        throw std::invalid_argument("sample_hgt_tile: a tile must hold side * side samples with side >= 2");
    if (!(fy >= 0.0 && fy <= 1.0 && fx >= 0.0 && fx <= 1.0)) return std::numeric_limits<double>::quiet_NaN();

    const std::size_t d = side - 1;
    const double R = (1.0 - fy) * static_cast<double>(d);
    const double C = fx * static_cast<double>(d);
    const auto r0 = static_cast<std::size_t>(R);  // R and C lie in [0, d]
    const auto c0 = static_cast<std::size_t>(C);
    const std::size_t r1 = r0 + 1 < d ? r0 + 1 : d;
    const std::size_t c1 = c0 + 1 < d ? c0 + 1 : d;
    const int16_t* s = tile.samples.data();
    const double nw = sample_value(s[r0 * side + c0]);
    const double ne = sample_value(s[r0 * side + c1]);
    const double sw = sample_value(s[r1 * side + c0]);
    const double se = sample_value(s[r1 * side + c1]);

    // Near a void the blend would invent heights, so the nearest valid corner
    // (in the fixed order NW, NE, SW, SE) stands in for the whole cell.
    if (std::isnan(nw)) {
        if (!std::isnan(ne)) return ne;
        if (!std::isnan(sw)) return sw;
        return se;
    }
    if (std::isnan(ne) || std::isnan(sw) || std::isnan(se)) return nw;
    const double tc = C - static_cast<double>(c0);
    const double tr = R - static_cast<double>(r0);
    return ((1.0 - tc) * nw + tc * ne) * (1.0 - tr) + ((1.0 - tc) * sw + tc * se) * tr;
}

}  // namespace nubrix
