// Node elevations in metres: from a caller's array, from SRTM .hgt tiles in a
// directory, or from the elevation file ("NELV"), which is also written here.
//
// Elevation file, version 2, little-endian: the magic "NELV", u32 version 2, u64
// the coordinate fingerprint of the graph sampled (ElevationData::
// coordinate_fingerprint; 0 when unknown), u64 count n, then n f64 values in node
// order (NaN kept as written), then the CRC-32 (core/checksum.h) of every byte
// before it. Anything after that is ignored. Heights read from it carry the
// fingerprint, so they are refused with a graph whose nodes lie elsewhere, as
// sampled ones are, and the sum is checked before they are returned. Version 1
// (no fingerprint, no sum) is still read as it always was.
//
// Everything runs on the calling thread; the functions share no state, so
// different calls may run on different threads at once.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

// One height per node of the graph it was made for; NaN means no elevation. The
// record holds no node count or graph of its own: entries past its length count
// as missing.
struct ElevationData {
    std::vector<double> node_elevation;
    // ArrayGraph::coordinate_fingerprint() of the graph sampled (heights depend on
    // where the nodes are); kUnknownFingerprint for heights from an array or an
    // elevation file of version 1, which does not store it.
    uint64_t coordinate_fingerprint = kUnknownFingerprint;

    bool has_elevation(uint32_t node) const {
        return node < node_elevation.size() && !std::isnan(node_elevation[node]);
    }

    // The higher end of edge (u, v), ignoring a NaN end; NaN when both ends are
    // NaN or either id is past the data.
    double edge_max_elevation(uint32_t u, uint32_t v) const {
        if (u >= node_elevation.size() || v >= node_elevation.size())
            return std::numeric_limits<double>::quiet_NaN();
        const double a = node_elevation[u];
        const double b = node_elevation[v];
        if (std::isnan(a)) return b;
        if (std::isnan(b)) return a;
        return a > b ? a : b;
    }
};

// Wraps heights computed elsewhere, unchecked.
ElevationData elevation_from_array(std::vector<double> elevations);

// One height per node, sampled from the tile srtm_dir + "/" + hgt_tile_name(...)
// that contains the node (geo/srtm.h). A node without a coordinate, with a NaN or
// infinite one, or outside latitude [-90, 90] / longitude [-180, 180] gets NaN, as
// does a node whose tile file does not exist. Nodes are handled tile by tile, so
// each tile is tested for and read at most once and at most one tile is in memory
// at a time; tiles come in the order of their lowest node id, so the first error
// met is that of the lowest node whose tile is bad.
// The directory is checked once some node falls in a tile (a graph without
// coordinates touches no file): std::invalid_argument for an empty srtm_dir (it
// would name the root directory), std::runtime_error "SRTM directory not found: "
// + srtm_dir, or "SRTM directory path is not a directory: " + srtm_dir.
// Throws std::invalid_argument when srtm_dir holds a NUL character, the errors of
// read_hgt_tile (a tile that is a directory, FIFO or device is refused unread),
// and std::filesystem::filesystem_error ("exists") when the file system fails to
// answer whether the directory or a tile exists for another reason than absence.
// O(n + tiles read), plus O(65341) for the tile table.
ElevationData load_srtm_elevation(const ArrayGraph& graph, const std::string& srtm_dir);

// Writes the elevation file, replacing any file at `path`.
// Throws std::invalid_argument for a path holding a NUL character, std::runtime_error
// "Cannot open file for writing: " + path, or "Failed to write file: " + path when
// the stream fails by the time the file is closed.
void save_elevation(const ElevationData& elevation, const std::string& path);

// Reads the elevation file. The count is bounded by the bytes left in the file
// before anything is allocated. Throws std::invalid_argument for a path holding a
// NUL character, and std::runtime_error: "Cannot open file for reading: " + path,
// "Invalid magic: expected NELV" (also for a file shorter than 4 bytes), "Failed to
// read uint32", "Unsupported elevation version: " + version, "Failed to read
// uint64", "Failed to read vector size", "Failed to read vector data" (also for a
// count beyond the file's bytes), "Invalid elevation file: checksum mismatch: ...".
ElevationData load_elevation(const std::string& path);

}  // namespace nubrix
