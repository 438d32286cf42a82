#include "geo/region_locator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nubrix {

namespace {

// Coordinates beyond this many degrees are not geographic; such polygons get no box.
constexpr double kMaxBoxedDegrees = 1e6;
// Grid limits: cells, and candidate entries summed over cells.
constexpr uint64_t kMaxCells = uint64_t{1} << 22;
constexpr uint64_t kMaxEntries = uint64_t{1} << 24;

double median_of(std::vector<double> values) {
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    return values[mid];
}

// Cell index along one axis: monotone in x, so a point inside a box lands in a
// cell between those of the box's corners.
uint32_t axis_cell(double x, double origin, double size, uint32_t count) {
    const double c = std::floor((x - origin) / size);
    if (!(c > 0.0)) return 0;
    if (c >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<uint32_t>(c);
}

uint32_t axis_count(double extent, double size) {
    const double c = std::floor(extent / size) + 1.0;
    return c >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(c);
}

}  // namespace

RegionLocator::RegionLocator(const std::vector<const Polygon*>& polygons) : polygons_(polygons) {
    const std::size_t count = polygons_.size();
    boxes_.assign(count, Box{0.0, 0.0, 0.0, 0.0});
    std::vector<uint32_t> boxed;
    std::vector<double> lat_extents, lon_extents;
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<Coord>& v = polygons_[i]->vertices;
        if (v.size() < 3) continue;  // contains nothing
        Box b{v[0].lat, v[0].lat, v[0].lon, v[0].lon};
        bool finite = true;
        for (const Coord& c : v) {
            if (!(std::fabs(c.lat) <= kMaxBoxedDegrees && std::fabs(c.lon) <= kMaxBoxedDegrees)) {
                finite = false;
                break;
            }
            b.min_lat = std::min(b.min_lat, c.lat);
            b.max_lat = std::max(b.max_lat, c.lat);
            b.min_lon = std::min(b.min_lon, c.lon);
            b.max_lon = std::max(b.max_lon, c.lon);
        }
        if (!finite) {
            always_.push_back(static_cast<uint32_t>(i));
            continue;
        }
        const double pad_lon = 1e-9 * (1.0 + std::max(std::fabs(b.min_lon), std::fabs(b.max_lon)));
        const double pad_lat = 1e-9 * (1.0 + std::max(std::fabs(b.min_lat), std::fabs(b.max_lat)));
        b.min_lon -= pad_lon;
        b.max_lon += pad_lon;
        b.min_lat -= pad_lat;
        b.max_lat += pad_lat;
        boxes_[i] = b;
        boxed.push_back(static_cast<uint32_t>(i));
        lat_extents.push_back(b.max_lat - b.min_lat);
        lon_extents.push_back(b.max_lon - b.min_lon);
    }
    if (boxed.empty()) return;

    grid_ = boxes_[boxed[0]];
    for (uint32_t i : boxed) {
        grid_.min_lat = std::min(grid_.min_lat, boxes_[i].min_lat);
        grid_.max_lat = std::max(grid_.max_lat, boxes_[i].max_lat);
        grid_.min_lon = std::min(grid_.min_lon, boxes_[i].min_lon);
        grid_.max_lon = std::max(grid_.max_lon, boxes_[i].max_lon);
    }
    const double lat_span = grid_.max_lat - grid_.min_lat;
    const double lon_span = grid_.max_lon - grid_.min_lon;
    // Cells of half the median box: a typical polygon covers about 9 cells and a
    // cell a few polygons. Boxes are widened, so every extent is positive.
    cell_lat_ = median_of(lat_extents) * 0.5;
    cell_lon_ = median_of(lon_extents) * 0.5;

    // The box of polygon i in cell coordinates.
    auto cell_range = [&](uint32_t i, uint32_t& r0, uint32_t& r1, uint32_t& c0, uint32_t& c1) {
        const Box& b = boxes_[i];
        r0 = axis_cell(b.min_lat, grid_.min_lat, cell_lat_, rows_);
        r1 = axis_cell(b.max_lat, grid_.min_lat, cell_lat_, rows_);
        c0 = axis_cell(b.min_lon, grid_.min_lon, cell_lon_, cols_);
        c1 = axis_cell(b.max_lon, grid_.min_lon, cell_lon_, cols_);
    };
    for (;;) {
        rows_ = axis_count(lat_span, cell_lat_);
        cols_ = axis_count(lon_span, cell_lon_);
        const uint64_t cells = static_cast<uint64_t>(rows_) * cols_;
        uint64_t entries = 0;
        if (cells <= kMaxCells) {
            for (uint32_t i : boxed) {
                uint32_t r0, r1, c0, c1;
                cell_range(i, r0, r1, c0, c1);
                entries += static_cast<uint64_t>(r1 - r0 + 1) * (c1 - c0 + 1);
                if (entries > kMaxEntries) break;
            }
        }
        if (cells <= kMaxCells && (entries <= kMaxEntries || cells == 1)) break;
        cell_lat_ *= 2.0;
        cell_lon_ *= 2.0;
    }

    // Counting pass, prefix sums, placement pass in ascending polygon order.
    const std::size_t cells = static_cast<std::size_t>(rows_) * cols_;
    cell_offsets_.assign(cells + 1, 0);
    for (uint32_t i : boxed) {
        uint32_t r0, r1, c0, c1;
        cell_range(i, r0, r1, c0, c1);
        for (uint32_t r = r0; r <= r1; ++r)
            for (uint32_t c = c0; c <= c1; ++c) ++cell_offsets_[static_cast<std::size_t>(r) * cols_ + c + 1];
    }
    for (std::size_t k = 0; k < cells; ++k) cell_offsets_[k + 1] += cell_offsets_[k];
    cell_regions_.resize(cell_offsets_[cells]);
    std::vector<uint32_t> fill(cell_offsets_.begin(), cell_offsets_.end() - 1);
    for (uint32_t i : boxed) {
        uint32_t r0, r1, c0, c1;
        cell_range(i, r0, r1, c0, c1);
        for (uint32_t r = r0; r <= r1; ++r)
            for (uint32_t c = c0; c <= c1; ++c) cell_regions_[fill[static_cast<std::size_t>(r) * cols_ + c]++] = i;
    }
}

bool RegionLocator::cell_of(const Coord& p, std::size_t& cell) const {
    // Written so that a NaN coordinate fails the test.
    if (!(p.lat >= grid_.min_lat && p.lat <= grid_.max_lat && p.lon >= grid_.min_lon && p.lon <= grid_.max_lon))
        return false;
    cell = static_cast<std::size_t>(axis_cell(p.lat, grid_.min_lat, cell_lat_, rows_)) * cols_ +
           axis_cell(p.lon, grid_.min_lon, cell_lon_, cols_);
    return true;
}

bool RegionLocator::test(uint32_t region, const Coord& p) const {
    const Box& b = boxes_[region];
    if (!(p.lat >= b.min_lat && p.lat <= b.max_lat && p.lon >= b.min_lon && p.lon <= b.max_lon)) return false;
    return point_in_polygon(p, *polygons_[region]);
}

int32_t RegionLocator::locate(const Coord& p) const {
    const uint32_t* a = nullptr;
    const uint32_t* a_end = nullptr;
    std::size_t cell = 0;
    if (rows_ != 0 && cell_of(p, cell)) {
        a = cell_regions_.data() + cell_offsets_[cell];
        a_end = cell_regions_.data() + cell_offsets_[cell + 1];
    }
    const uint32_t* b = always_.data();
    const uint32_t* b_end = b + always_.size();
    // Merge the two ascending candidate lists so that list order decides.
    while (a != a_end || b != b_end) {
        if (b == b_end || (a != a_end && *a < *b)) {
            const uint32_t r = *a++;
            if (test(r, p)) return static_cast<int32_t>(r);
        } else {
            const uint32_t r = *b++;
            if (point_in_polygon(p, *polygons_[r])) return static_cast<int32_t>(r);
        }
    }
    return -1;
}

}  // namespace nubrix
