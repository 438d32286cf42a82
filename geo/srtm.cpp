#include "geo/srtm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/file_path.h"

namespace nubrix {

namespace {

constexpr std::streamoff kBytes1201 = 2LL * 1201 * 1201;  // 2,884,802
constexpr std::streamoff kBytes3601 = 2LL * 3601 * 3601;  // 25,934,402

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
    require_regular_file(path, "Cannot open HGT file: ");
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

}  // namespace nubrix
