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

#include <cstdint>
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
// be opened, "Unexpected HGT file size: " + path for any other size or a read
// that comes up short.
HgtTile read_hgt_tile(const std::string& path, int32_t lat_floor, int32_t lon_floor);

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
// side >= 2. O(1).
double sample_hgt_tile(const HgtTile& tile, double fy, double fx);

}  // namespace nubrix
