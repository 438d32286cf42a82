#include "geo/line_exposure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/number_parse.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "geo/cell_walk.h"

namespace nubrix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lines go to the threads in blocks: one interrupt poll per block keeps the
// poll's clock read (about 20 ns) off the per-line cost of short road edges,
// which cross a handful of cells in a few hundred nanoseconds.
constexpr int64_t kLinesPerBlock = 64;
// Threads get at least this many segments each: a team costs tens of microseconds
// to start and more where other processes hold the cores, while 4096 segments of
// road edges take about half a millisecond; smaller calls run on the calling thread.
constexpr int64_t kSegmentsPerThread = 4096;
// A single line may cross millions of cells (a coastline, a long border): it
// polls for an interrupt every this many pieces as well.
constexpr uint64_t kPiecesPerPoll = uint64_t{1} << 18;

[[noreturn]] void refuse(const char* operation, const std::string& what) {
    throw std::invalid_argument(std::string(operation) + ": " + what);
}

void require_offsets(const char* operation, const char* what, const std::vector<int64_t>& offsets, int64_t total,
                     const char* of) {
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != total)
        refuse(operation, std::string(what) + " must rise from 0 to the number of " + of + " (" +
                              std::to_string(total) + ")");
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] < offsets[i - 1])
            refuse(operation, std::string(what) + " must not fall, but entry " + std::to_string(i) + " (" +
                                  std::to_string(offsets[i]) + ") is below entry " + std::to_string(i - 1) + " (" +
                                  std::to_string(offsets[i - 1]) + ")");
}

void require_inputs(const RasterGrid& grid, const LineSet& lines, const LineExposureConfig& config,
                    const char* operation) {
    require_raster_grid(operation, grid);
    if (lines.x.size() != lines.y.size())
        refuse(operation, "x and y must have one entry per point, got " + std::to_string(lines.x.size()) + " and " +
                              std::to_string(lines.y.size()));
    const auto points = static_cast<int64_t>(lines.x.size());
    require_offsets(operation, "part_offsets", lines.part_offsets, points, "points");
    require_offsets(operation, "line_offsets", lines.line_offsets, static_cast<int64_t>(lines.part_offsets.size()) - 1,
                    "parts");
    for (std::size_t t = 0; t < config.thresholds.size(); ++t)
        if (!std::isfinite(config.thresholds[t]))
            refuse(operation, "thresholds must be finite, got " + format_shortest(config.thresholds[t]) +
                                  " at position " + std::to_string(t));
    if (!(std::isfinite(config.metres_per_unit) && config.metres_per_unit > 0.0))
        refuse(operation, "metres_per_unit must be finite and > 0, got " + format_shortest(config.metres_per_unit));
    if (!(std::isfinite(config.semi_major_m) && config.semi_major_m > 0.0))
        refuse(operation, "semi_major_m must be finite and > 0, got " + format_shortest(config.semi_major_m));
    if (!(config.eccentricity_squared >= 0.0 && config.eccentricity_squared < 1.0))
        refuse(operation, "eccentricity_squared must lie in [0, 1), got " +
                              format_shortest(config.eccentricity_squared));
    if (!(std::isfinite(config.full_turn) && config.full_turn > 0.0))
        refuse(operation, "full_turn must be finite and > 0, got " + format_shortest(config.full_turn));
    if (!lines.segment_m.empty()) {
        if (lines.segment_m.size() != lines.x.size())
            refuse(operation, "segment_m must be empty or hold one length per point (" +
                                  std::to_string(lines.x.size()) + "), got " + std::to_string(lines.segment_m.size()));
        for (std::size_t k = 0; k < lines.segment_m.size(); ++k)
            if (!(std::isfinite(lines.segment_m[k]) && lines.segment_m[k] >= 0.0))
                refuse(operation, "segment_m must hold finite lengths >= 0, got " +
                                      format_shortest(lines.segment_m[k]) + " at point " + std::to_string(k));
    }
    const int64_t line_count = static_cast<int64_t>(lines.line_offsets.size()) - 1;
    for (int64_t i = 0; i < line_count; ++i) {
        const int64_t first = lines.part_offsets[static_cast<std::size_t>(lines.line_offsets[static_cast<std::size_t>(i)])];
        const int64_t end = lines.part_offsets[static_cast<std::size_t>(lines.line_offsets[static_cast<std::size_t>(i + 1)])];
        for (int64_t k = first; k < end; ++k) {
            const double x = lines.x[static_cast<std::size_t>(k)];
            const double y = lines.y[static_cast<std::size_t>(k)];
            const bool finite = std::isfinite(x) && std::isfinite(y);
            const bool latitude = !config.geographic || std::fabs(y) <= config.full_turn * 0.25;
            const bool placed = std::isfinite(grid.col_of(x)) && std::isfinite(grid.row_of(y));
            if (finite && latitude && placed) continue;
            const std::string where = "point " + std::to_string(k - first) + " of line " + std::to_string(i) +
                                      " (x=" + format_shortest(x) + ", y=" + format_shortest(y) + ")";
            if (!finite) refuse(operation, where + " must be finite");
            if (!latitude) refuse(operation, where + " must have a latitude (y) within [" +
                                                format_shortest(-config.full_turn * 0.25) + ", " +
                                                format_shortest(config.full_turn * 0.25) + "] on a geographic raster");
            refuse(operation, where + " lies beyond the reach of the raster's grid coordinates");
        }
    }
    // Output entries per line: bands x (1 + thresholds) doubles in each of a few
    // arrays. Bounded well below what 64-bit sizes hold before anything is allocated.
    constexpr int64_t kMaxEntries = int64_t{1} << 56;
    const int64_t per_line = grid.bands * (1 + static_cast<int64_t>(config.thresholds.size()));
    if (grid.bands > kMaxEntries / (1 + static_cast<int64_t>(config.thresholds.size())) ||
        (line_count > 0 && per_line > kMaxEntries / line_count))
        refuse(operation, "the results (" + std::to_string(line_count) + " lines x " + std::to_string(grid.bands) +
                              " bands x " + std::to_string(config.thresholds.size()) +
                              " thresholds) could never be held in memory");
}

// The running statistics of one band over one line.
struct BandSums {
    double max = -kInf;
    double min = kInf;
    double sum = 0.0;      // value x length
    double covered = 0.0;  // length over valid cells
    double wet = 0.0;      // length over values > 0
    double cell_sum = 0.0;  // values of the cells entered
    int64_t cell_count = 0;
};

// What one thread reuses from line to line.
struct Workspace {
    std::vector<BandSums> bands;
    std::vector<double> over;  // band-major, one per threshold
    // Flat numbers of the cells entered, in order, for lines of several segments; a cell
    // is entered again only after leaving it (pieces next to each other are one entry).
    std::vector<int64_t> cells;
    uint64_t pieces_to_poll = kPiecesPerPoll;

    Workspace(int64_t band_count, int64_t thresholds)
        : bands(static_cast<std::size_t>(band_count)), over(static_cast<std::size_t>(band_count * thresholds)) {}
};

// The east-west difference of two longitudes the short way round: within half a turn.
double short_way(double x0, double x1, double full_turn) {
    const double d = x1 - x0;
    const double half = full_turn * 0.5;
    if (d >= -half && d <= half) return d;
    const double wrapped = std::remainder(d, full_turn);  // exact, in [-half, half]
    return wrapped;
}

double segment_length_m(double x0, double y0, double x1, double y1, const LineExposureConfig& config) {
    if (config.geographic) {
        // Degrees' radians, times the degrees in one unit of the CRS (1 for degrees).
        const double rad = 0.017453292519943295 * (360.0 / config.full_turn);
        const double phi = (y0 + y1) * 0.5 * rad;
        const double s = std::sin(phi);
        const double w = 1.0 - config.eccentricity_squared * s * s;
        const double n = config.semi_major_m / std::sqrt(w);
        const double m = n * (1.0 - config.eccentricity_squared) / w;
        const double north = m * ((y1 - y0) * rad);
        const double east = n * std::cos(phi) * (short_way(x0, x1, config.full_turn) * rad);
        return std::sqrt(north * north + east * east);
    }
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    return std::sqrt(dx * dx + dy * dy) * config.metres_per_unit;
}

// Whether a geographic grid's columns span less than a full turn, so that its copies a
// turn east and west are other places on the earth (the walk visits them too).
bool wraps(const RasterGrid& grid, const LineExposureConfig& config) {
    return config.geographic && std::fabs(grid.transform[0]) * static_cast<double>(grid.cols) <= config.full_turn;
}

// A band without a valid cell on the line: no statistic of values; on a line in the
// grid, no length wet or over a threshold either (missing values are dry), and NaN
// throughout for a line wholly outside it.
void set_missing(LineExposure& out, std::size_t at, std::size_t thresholds, bool inside) {
    out.max[at] = out.min[at] = out.mean[at] = out.cell_mean[at] = kNaN;
    out.covered_m[at] = 0.0;
    const double dry = inside ? 0.0 : kNaN;
    out.wet_m[at] = out.wet_fraction[at] = dry;
    std::fill_n(out.over_m.begin() + static_cast<std::ptrdiff_t>(at * thresholds), thresholds, dry);
}

// A line of no length: the value of the cell holding its first point.
template <typename T>
void expose_point(const RasterGrid& grid, const LineExposureConfig& config, double x, double y, int64_t line,
                  LineExposure& out) {
    const auto bands = static_cast<std::size_t>(grid.bands);
    const auto thresholds = static_cast<std::size_t>(out.thresholds);
    double col = std::floor(grid.col_of(x));
    const double row = std::floor(grid.row_of(y));
    const double cols = static_cast<double>(grid.cols);
    if (!(col >= 0.0 && col < cols) && wraps(grid, config)) {  // a longitude a turn east or west of the grid's
        for (const double shift : {config.full_turn, -config.full_turn}) {
            const double shifted = std::floor(grid.col_of(x + shift));
            if (shifted >= 0.0 && shifted < cols) col = shifted;
        }
    }
    const bool in_grid = col >= 0.0 && col < static_cast<double>(grid.cols) && row >= 0.0 &&
                         row < static_cast<double>(grid.rows);
    out.inside[static_cast<std::size_t>(line)] = in_grid ? 1 : 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t at = static_cast<std::size_t>(line) * bands + b;
        const double v = in_grid ? grid.value<T>(static_cast<int64_t>(b), static_cast<int64_t>(row),
                                                 static_cast<int64_t>(col))
                                 : kNaN;
        if (!grid.valid(v, static_cast<int64_t>(b))) {
            set_missing(out, at, thresholds, in_grid);
            continue;
        }
        out.max[at] = out.min[at] = out.mean[at] = out.cell_mean[at] = v;
        out.covered_m[at] = out.wet_m[at] = 0.0;
        out.wet_fraction[at] = v > 0.0 ? 1.0 : 0.0;
        std::fill_n(out.over_m.begin() + static_cast<std::ptrdiff_t>(at * thresholds), thresholds, 0.0);
    }
}

// kBands: the band count when known at compile time (1, the usual flood map: the
// band loop then unrolls away), 0 for any count.
template <typename T, int kBands>
void expose_line(const RasterGrid& grid, const LineSet& lines, const LineExposureConfig& config, int64_t line,
                 Workspace& ws, ParallelErrors& errors, LineExposure& out) {
    const int64_t bands = kBands > 0 ? kBands : grid.bands;
    const auto thresholds = static_cast<int64_t>(config.thresholds.size());
    const double* th = config.thresholds.data();
    // With one band its sums live in a local record the compiler keeps in registers.
    BandSums single;
    BandSums* sums = kBands == 1 ? &single : ws.bands.data();
    if (kBands != 1) std::fill(ws.bands.begin(), ws.bands.end(), BandSums{});
    std::fill(ws.over.begin(), ws.over.end(), 0.0);
    ws.cells.clear();
    const double nodata0 = grid.nodata[0];
    const auto valid = [&](double v, int64_t b) {
        return kBands == 1 ? std::isfinite(v) && v != nodata0 : grid.valid(v, b);
    };

    const auto first_part = lines.line_offsets[static_cast<std::size_t>(line)];
    const auto end_part = lines.line_offsets[static_cast<std::size_t>(line + 1)];
    int64_t segments = 0;
    for (int64_t part = first_part; part < end_part; ++part)
        segments += std::max<int64_t>(0, lines.part_offsets[static_cast<std::size_t>(part + 1)] -
                                             lines.part_offsets[static_cast<std::size_t>(part)] - 1);
    // The distinct cells' plain mean (cell_mean) is summed as cells are entered; a
    // cell entered again later (the line comes back to it) is taken out at the end.
    // A single segment never comes back: its cells need no list.
    const bool list_cells = segments > 1;
    double length = 0.0;
    bool inside = false;
    int walked_segments = 0;  // segments with a piece in the grid
    int64_t last_cell = -1;

    const auto visit_piece = [&](double segment_m) {
        return [&, segment_m](int64_t row, int64_t col, double t0, double t1) {
            const double piece_m = (t1 - t0) * segment_m;
            const int64_t cell = row * grid.cols + col;
            const bool entered = cell != last_cell;
            if (entered) {
                if (list_cells) ws.cells.push_back(cell);
                last_cell = cell;
            }
            const unsigned char* at = grid.values + row * grid.row_stride + col * grid.col_stride;
            for (int64_t b = 0; b < bands; ++b) {
                T raw;
                std::memcpy(&raw, at + b * grid.band_stride, sizeof(T));
                const double v = static_cast<double>(raw);
                if (!valid(v, b)) continue;
                BandSums& s = sums[b];
                s.max = std::max(s.max, v);
                s.min = std::min(s.min, v);
                s.sum += v * piece_m;
                s.covered += piece_m;
                if (v > 0.0) s.wet += piece_m;
                double* over = ws.over.data() + b * thresholds;
                for (int64_t t = 0; t < thresholds; ++t)
                    if (v > th[t]) over[t] += piece_m;
                if (entered) {
                    s.cell_sum += v;
                    ++s.cell_count;
                }
            }
            if (--ws.pieces_to_poll == 0) {
                ws.pieces_to_poll = kPiecesPerPoll;
                errors.checkpoint();
            }
        };
    };

    for (int64_t part = first_part; part < end_part; ++part) {
        const auto first = static_cast<std::size_t>(lines.part_offsets[static_cast<std::size_t>(part)]);
        const auto end = static_cast<std::size_t>(lines.part_offsets[static_cast<std::size_t>(part + 1)]);
        GridPoint q{first < end ? grid.col_of(lines.x[first]) : 0.0, first < end ? grid.row_of(lines.y[first]) : 0.0};
        for (std::size_t k = first; k + 1 < end; ++k) {
            const double x0 = lines.x[k], y0 = lines.y[k], x1 = lines.x[k + 1], y1 = lines.y[k + 1];
            const GridPoint p = q;  // each vertex is placed on the grid once
            q = GridPoint{grid.col_of(x1), grid.row_of(y1)};
            if (x0 == x1 && y0 == y1) continue;
            const double segment_m =
                lines.segment_m.empty() ? segment_length_m(x0, y0, x1, y1, config) : lines.segment_m[k];
            length += segment_m;
            if (grid.rows <= 0 || grid.cols <= 0) continue;
            bool walked = false;
            if (!config.geographic) {
                walked = walk_segment(p, q, grid.rows, grid.cols, visit_piece(segment_m));
            } else {
                // The short way round, through the grid and (when it spans less than a
                // turn) the segment's copies a turn east and west, in the order along the
                // segment: moving east, the copy shifted a turn east reaches the grid first.
                const double d = short_way(x0, x1, config.full_turn);
                const double end_x = x0 + d;
                const double turn = wraps(grid, config) ? config.full_turn : 0.0;
                const double shifts[3] = {d > 0.0 ? turn : -turn, 0.0, d > 0.0 ? -turn : turn};
                for (int s = 0; s < 3; ++s) {
                    if (s != 1 && turn == 0.0) continue;
                    const double shift = shifts[s];
                    const GridPoint from =
                        shift == 0.0 ? p : GridPoint{grid.col_of(x0 + shift), p.row};
                    const GridPoint to{end_x == x1 && shift == 0.0 ? q.col : grid.col_of(end_x + shift), q.row};
                    walked = walk_segment(from, to, grid.rows, grid.cols, visit_piece(segment_m)) || walked;
                }
            }
            if (walked) {
                inside = true;
                ++walked_segments;
            }
        }
    }

    const auto i = static_cast<std::size_t>(line);
    out.length_m[i] = length;
    const auto first_point = static_cast<std::size_t>(lines.part_offsets[static_cast<std::size_t>(first_part)]);
    const auto end_point = static_cast<std::size_t>(lines.part_offsets[static_cast<std::size_t>(end_part)]);
    // No piece in the grid: a line of no length, or one too short (at most 1e-7 of a
    // cell) for a piece, is a point; one that lies outside (or only along the grid's
    // far borders) finds no cell there either.
    if (!inside && first_point < end_point) {
        if (grid.rows > 0 && grid.cols > 0) {
            expose_point<T>(grid, config, lines.x[first_point], lines.y[first_point], line, out);
        } else {
            out.inside[i] = 0;
            for (int64_t b = 0; b < bands; ++b)
                set_missing(out, i * static_cast<std::size_t>(bands) + static_cast<std::size_t>(b),
                            static_cast<std::size_t>(thresholds), false);
        }
        return;
    }
    out.inside[i] = inside ? 1 : 0;

    if (walked_segments > 1 && ws.cells.size() > 2) {
        // Cells entered more than once: each entry after the first comes out of the sums.
        std::sort(ws.cells.begin(), ws.cells.end());
        for (std::size_t k = 1; k < ws.cells.size(); ++k) {
            if (ws.cells[k] != ws.cells[k - 1]) continue;
            const int64_t cell = ws.cells[k];
            for (int64_t b = 0; b < bands; ++b) {
                const double v = grid.value<T>(b, cell / grid.cols, cell % grid.cols);
                if (!valid(v, b)) continue;
                sums[b].cell_sum -= v;
                --sums[b].cell_count;
            }
        }
    }
    for (int64_t b = 0; b < bands; ++b) {
        const auto at = i * static_cast<std::size_t>(bands) + static_cast<std::size_t>(b);
        const BandSums& s = sums[b];
        if (!(s.max > -kInf)) {
            set_missing(out, at, static_cast<std::size_t>(thresholds), inside);
            continue;
        }
        out.max[at] = s.max;
        out.min[at] = s.min;
        out.cell_mean[at] = s.cell_sum / static_cast<double>(s.cell_count);
        // Valid pieces of no length in metres happen only where the earth's metric
        // vanishes (a segment along a pole); their cells still have a plain mean.
        out.mean[at] = s.covered > 0.0 ? s.sum / s.covered : out.cell_mean[at];
        out.covered_m[at] = s.covered;
        out.wet_m[at] = s.wet;
        out.wet_fraction[at] = length > 0.0 ? s.wet / length : (s.wet > 0.0 ? 1.0 : 0.0);
        std::copy_n(ws.over.begin() + b * thresholds, thresholds,
                    out.over_m.begin() + static_cast<std::ptrdiff_t>(at * static_cast<std::size_t>(thresholds)));
    }
}

template <typename T>
void expose_all(const RasterGrid& grid, const LineSet& lines, const LineExposureConfig& config, LineExposure& out) {
    const int64_t count = out.lines;
    const int64_t blocks = (count + kLinesPerBlock - 1) / kLinesPerBlock;
    const auto segments = static_cast<int64_t>(lines.x.size()) - static_cast<int64_t>(lines.part_offsets.size()) + 1;
    const auto threads = static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>({max_threads(), blocks, segments / kSegmentsPerThread})));
    const bool fork = threads > 1 && !in_parallel_region();
    ParallelErrors errors;
    const ProgressWork progress(static_cast<uint64_t>(blocks));
#pragma omp parallel num_threads(threads) if (fork)
    {
        Workspace ws(grid.bands, out.thresholds);
#pragma omp for schedule(dynamic, 1)
        for (int64_t block = 0; block < blocks; ++block) {
            errors.run([&] {
                progress.advance();
                const int64_t end = std::min(count, (block + 1) * kLinesPerBlock);
                for (int64_t line = block * kLinesPerBlock; line < end; ++line) {
                    if (grid.bands == 1)
                        expose_line<T, 1>(grid, lines, config, line, ws, errors, out);
                    else
                        expose_line<T, 0>(grid, lines, config, line, ws, errors, out);
                }
            });
        }
    }
    errors.rethrow();
}

}  // namespace

LineExposure line_exposure(const RasterGrid& grid, const LineSet& lines, const LineExposureConfig& config,
                           const char* operation) {
    require_inputs(grid, lines, config, operation);
    LineExposure out;
    out.lines = static_cast<int64_t>(lines.line_offsets.size()) - 1;
    out.bands = grid.bands;
    out.thresholds = static_cast<int64_t>(config.thresholds.size());
    const auto per_band = static_cast<std::size_t>(out.lines * out.bands);
    out.length_m.assign(static_cast<std::size_t>(out.lines), 0.0);
    out.inside.assign(static_cast<std::size_t>(out.lines), 0);
    for (auto* v : {&out.max, &out.min, &out.mean, &out.cell_mean, &out.covered_m, &out.wet_m, &out.wet_fraction})
        v->assign(per_band, kNaN);
    out.over_m.assign(per_band * static_cast<std::size_t>(out.thresholds), kNaN);
    if (grid.value_type == RasterValueType::FLOAT32)
        expose_all<float>(grid, lines, config, out);
    else
        expose_all<double>(grid, lines, config, out);
    return out;
}

}  // namespace nubrix
