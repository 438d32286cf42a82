// A raster as the line kernels read it: a view of values held elsewhere, the
// affine transform that places its cells, and the nodata value of each band.
//
// The values are never copied here: the record names the address of band 0, row
// 0, column 0 and the byte strides between bands, rows and columns, as NumPy does,
// so a window of a larger array (or one with negative strides) is read in place.
// Only cells with band < bands, row < rows and column < cols are ever read.
//
// Cell (row, col) covers the half-open square [col, col + 1) x [row, row + 1) of
// grid coordinates; the transform takes grid coordinates to the raster's CRS in
// rasterio's order (a, b, c, d, e, f):
//     x = a * col + b * row + c,    y = d * col + e * row + f.
// Rotated and sheared grids (b or d not 0) are refused: exposure along lines walks
// the grid's rows and columns, and a rotated raster is better resampled once by
// the reader than approximated here.
//
// A value is missing (nodata) when it is not finite or equals its band's nodata
// value; a NaN nodata value means the band marks missing cells only by NaN.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nubrix {

enum class RasterValueType : uint8_t { FLOAT32, FLOAT64 };

struct RasterGrid {
    const unsigned char* values = nullptr;  // band 0, row 0, column 0
    RasterValueType value_type = RasterValueType::FLOAT64;
    int64_t bands = 0;
    int64_t rows = 0;
    int64_t cols = 0;
    // Bytes from one band, row or column to the next (NumPy's strides).
    int64_t band_stride = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
    std::array<double, 6> transform{1.0, 0.0, 0.0, 0.0, -1.0, 0.0};
    // One per band; NaN where the band has none.
    std::vector<double> nodata;

    // Grid coordinates of a point of the raster's CRS (the inverse of the transform
    // without rotation). The same two operations are the definition the tests'
    // oracle repeats, so both place every vertex identically.
    double col_of(double x) const { return (x - transform[2]) / transform[0]; }
    double row_of(double y) const { return (y - transform[5]) / transform[4]; }

    // The value of a cell as double; T is the value type the record names.
    // Precondition: 0 <= band < bands, 0 <= row < rows, 0 <= col < cols.
    template <typename T>
    double value(int64_t band, int64_t row, int64_t col) const {
        T v;
        std::memcpy(&v, values + band * band_stride + row * row_stride + col * col_stride, sizeof(T));
        return static_cast<double>(v);
    }

    bool valid(double v, int64_t band) const {
        return std::isfinite(v) && v != nodata[static_cast<std::size_t>(band)];
    }
};

// Checks a grid before any work, throwing std::invalid_argument that starts with
// "<operation>: ": bands must be at least 1 and rows and cols not negative, with
// rows * cols * bands below 2^62; a non-empty grid must have values; the transform
// must be finite with a and e not 0 and b and d exactly 0 ("must not rotate or
// shear"); nodata must have one entry per band. O(bands).
void require_raster_grid(const char* operation, const RasterGrid& grid);

}  // namespace nubrix
