// SRTM elevation tiles (.hgt): one tile in memory, its file name, reading and
// bilinear sampling.
//
// A .hgt file covers one degree of latitude by one of longitude and holds
// side x side big-endian signed 16-bit heights in metres, rows from north to
// south, columns from west to east, nothing else: 1201 x 1201 samples for the
// 3-arc-second product, 3601 x 3601 for the 1-arc-second one. Neighbouring
// tiles share their edge rows and columns. -32768 marks a void (no data).
//
// Everything here is a plain function on plain data: safe to call from several
// threads on different tiles, or on one tile that no thread changes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubrix {

inline constexpr int16_t kHgtVoid = -32768;

struct HgtTile {
    int32_t lat_floor = 0;  // latitude of the southern edge
    int32_t lon_floor = 0;  // longitude of the western edge
    uint32_t side = 0;      // samples per row and per column: 1201 or 3601
    // side * side heights, row-major; row 0 is the northern edge (latitude
    // lat_floor + 1), column 0 the western edge.
    std::vector<int16_t> samples;
};

// "%c%02d%c%03d.hgt": 'N' or 'S' and |lat_floor|, 'E' or 'W' and |lon_floor|
// (lat_floor 45, lon_floor -123 -> "N45W123.hgt"; lat_floor -1 -> "S01...").
std::string hgt_tile_name(int32_t lat_floor, int32_t lon_floor);

// Reads the tile at `path`, whose southern-western corner is (lat_floor,
// lon_floor). The file size decides the side: 2,884,802 bytes -> 1201,
// 25,934,402 bytes -> 3601.
// Throws std::runtime_error "Cannot open HGT file: " + path when the file cannot
// be opened, the same followed by " is a directory" or " is not a regular file (a
// FIFO, socket or device)" for what is no regular file (never opened, so a FIFO
// cannot block the call), "Unexpected HGT file size: " + path for any other size
// or a read that comes up short.
HgtTile read_hgt_tile(const std::string& path, int32_t lat_floor, int32_t lon_floor);

namespace detail {
inline double hgt_height(int16_t s) {
    return s == kHgtVoid ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(s);
}
}  // namespace detail

// Height at fraction `fy` of the tile's latitude span (0 = southern edge) and
// `fx` of its longitude span (0 = western edge), both in [0, 1]. With d = side - 1,
// the point sits at row R = (1 - fy) * d and column C = fx * d between the four
// samples NW (r0, c0), NE (r0, c1), SW (r1, c0), SE (r1, c1), r0 and c0 the
// truncations of R and C, r1 and c1 one further but at most d. Void samples are
// NaN. A void NW returns the first valid one of NE, SW, SE (NaN when all are
// void); a valid NW with any other corner void returns NW; otherwise the bilinear
// blend ((1 - tc) NW + tc NE) (1 - tr) + ((1 - tc) SW + tc SE) tr, tc = C - c0,
// tr = R - r0, evaluated in that order. So fy = 0 samples the southern row.
// A fraction outside [0, 1] (or NaN) gives NaN and never reaches an index.
// Throws std::invalid_argument when the tile is not side * side samples with
// side >= 2. O(1); inline, as load_srtm_elevation calls it once per node.
inline double sample_hgt_tile(const HgtTile& tile, double fy, double fx) {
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
    const double nw = detail::hgt_height(s[r0 * side + c0]);
    const double ne = detail::hgt_height(s[r0 * side + c1]);
    const double sw = detail::hgt_height(s[r1 * side + c0]);
    const double se = detail::hgt_height(s[r1 * side + c1]);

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
