// Rasters onto lines: the exact per-line exposure kernel.
//
// The raster's values are read in place, without a copy, when no Python code can
// change them while the lock is released: an array that is read-only all the way
// to the memory's owner (nubrix.Raster freezes its values so). Any other array is
// copied first, with the lock held, as every other mutable input is.
#include "python/binding.h"

#include <pybind11/typing.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "geo/line_exposure.h"
#include "geo/raster_grid.h"
#include "python/progress_report.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// Binds one Python function that turns NumPy arrays into the inputs of line_exposure, runs it, and
// packs the outcome as a dict of arrays. With the lock held, the arguments are checked and
// gathered into a RasterGrid, a LineSet and a LineExposureConfig; the kernel then runs without the
// lock, and the output arrays are built once it is back. The grid holds a bare pointer into NumPy
// memory, so the array behind it must outlive the kernel call. Only what is needed to fill the
// structs is checked here; counts that must agree with each other are left to the native side.
constexpr const char* kOperation = "raster_line_exposure";

using ArrayOut = py::array_t<double>;

// The base object of an array (NumPy's PyArray_BASE), without the NumPy C headers.
PyObject* array_base(const py::array& a) { return py::detail::array_proxy(a.ptr())->base; }

// True when neither the array nor any array it views can be written, and the
// memory at the end of the chain belongs to one of them or to an immutable bytes.
bool frozen(const py::array& values) {
    // The walk uses borrowed handles: values keeps its base alive, that base keeps the next one,
    // and so on, so no step needs a reference of its own.
    py::handle at = values;
    while (py::isinstance<py::array>(at)) {
        const auto array = py::reinterpret_borrow<py::array>(at);
        // One writable array anywhere in the chain decides it, because a read-only view still
        // changes when someone writes through the array it views.
        if (array.writeable()) return false;
        const py::handle base(array_base(array));
        // An array without a base owns its memory, and each array passed on the way here was
        // read-only.
        if (!base) return true;
        at = base;
    }
    // The chain ended in an object that is not an array. Only bytes is accepted as immutable;
    // another owner, such as a bytearray, gives false and costs a copy.
    return PyBytes_Check(at.ptr()) != 0;
}

// Integer offsets as int64: an integer array of any integer dtype, or a sequence of
// ints. Floats and other kinds are refused (TypeError), as ids are.
std::vector<int64_t> offsets_of(py::handle value, const char* name) {
    const py::module_ np = py::module_::import("numpy");
    // An array passes through asarray as it is, while a list or tuple becomes a new array whose
    // dtype NumPy picks from the items.
    const py::array a = np.attr("asarray")(value);
    const char kind = a.dtype().kind();
    // NumPy gives an empty list the dtype float64, so an empty float array is let through;
    // otherwise [] would be refused. Booleans have kind 'b' and are refused.
    if (kind != 'i' && kind != 'u' && !(a.size() == 0 && kind == 'f'))
        throw py::type_error(std::string(kOperation) + ": " + name + " must hold integers, got " +
                             py::str(a.dtype()).cast<std::string>());
    // A bare integer arrives as an array of zero dimensions and is refused here too.
    if (a.ndim() != 1)
        throw py::value_error(std::string(kOperation) + ": " + name + " must be one-dimensional, got " +
                              std::to_string(a.ndim()) + " dimensions");
    // An unsigned offset beyond 2^63 turns negative here: the native check refuses it.
    const auto copy = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    // c_style made the data contiguous, so a plain pointer range covers it even when the caller
    // passed a strided view such as a[::2]. The vector is independent of Python and can be read
    // without the lock.
    return std::vector<int64_t>(copy.data(), copy.data() + copy.size());
}

// Gives one missing value per band from None, a single number or a sequence. NaN stands for "none"
// because it compares equal to no value, so it can never mark a finite cell as missing.
std::vector<double> nodata_of(py::handle value, int64_t bands) {
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    if (value.is_none()) return std::vector<double>(static_cast<std::size_t>(bands), kNone);
    // A zero-dimensional array counts as a number because it cannot be iterated, while other
    // arrays go to the per-band loop. Outside arrays, a float has the number protocol but not the
    // sequence protocol, and a list the reverse.
    const bool scalar = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value).ndim() == 0
                                                         : PyNumber_Check(value.ptr()) && !PySequence_Check(value.ptr());
    if (scalar) return std::vector<double>(static_cast<std::size_t>(bands), py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))));
    std::vector<double> per_band;
    // None is allowed for single bands: [None, -9999.0] gives NaN for band 0 and -9999.0 for band
    // 1.
    for (const py::handle item : py::iter(value))
        per_band.push_back(item.is_none() ? kNone : py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(item))));
    return per_band;  // the native check names a wrong count
}

// Copies a flat vector into a new array in row-major order. The vector must hold exactly the
// product of the shape, since std::copy checks no bounds. For shape (2, 3, 4), element (1, 2, 3)
// comes from index 1*12 + 2*4 + 3 = 23.
ArrayOut shaped(const std::vector<double>& values, std::vector<py::ssize_t> shape) {
    ArrayOut out(shape);
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

void register_raster_api(py::module_& m) {
    m.def(
        "raster_line_exposure",
        [](const py::array& values, const RealListIn& transform, const RealArrayIn& x, const RealArrayIn& y,
           const py::object& part_offsets, const py::object& line_offsets, const py::object& nodata,
           const RealListIn& thresholds, bool geographic, double semi_major_m, double eccentricity_squared,
           double metres_per_unit, double full_turn, const py::object& segment_m, const ProgressIn& progress) {
            const char kind = values.dtype().kind();
            const auto itemsize = values.dtype().itemsize();
            // The item size is tested as well as the kind, since half and extended precision
            // floats are also of kind 'f' and the grid knows only the 4 and 8 byte types.
            if (kind != 'f' || (itemsize != 4 && itemsize != 8))
                throw py::type_error(std::string(kOperation) + ": values must be float32 or float64, got " +
                                     py::str(values.dtype()).cast<std::string>() +
                                     " (nubrix.Raster converts other types)");
            if (values.ndim() != 2 && values.ndim() != 3)
                throw py::value_error(std::string(kOperation) + ": values must be (rows, cols) or (bands, rows, "
                                      "cols), got " + std::to_string(values.ndim()) + " dimensions");
            // Read in place when frozen; otherwise a copy of our own, made now.
            const py::array held =
                frozen(values) ? values : py::array(py::module_::import("numpy").attr("array")(values));
            const bool banded = held.ndim() == 3;

            RasterGrid grid;
            // The pointer is to bytes because NumPy strides count bytes. A row-major float32 array
            // of shape (2, 3, 4) has strides 48, 16 and 4, so element (1, 2, 3) lies 48 + 32 + 12
            // = 92 bytes from the start.
            grid.values = static_cast<const unsigned char*>(held.data());
            grid.value_type = itemsize == 4 ? RasterValueType::FLOAT32 : RasterValueType::FLOAT64;
            grid.bands = banded ? held.shape(0) : 1;
            grid.rows = held.shape(banded ? 1 : 0);
            grid.cols = held.shape(banded ? 2 : 1);
            // A two-dimensional raster is a single band, so there is no second band to step to.
            grid.band_stride = banded ? held.strides(0) : 0;
            grid.row_stride = held.strides(banded ? 1 : 0);
            grid.col_stride = held.strides(banded ? 2 : 1);
            const std::vector<double> six = checked_reals(transform.object, {kOperation, "transform"});
            // The count is tested before the copy, which would otherwise write past the end of
            // grid.transform.
            if (six.size() != 6)
                throw py::value_error(std::string(kOperation) + ": transform must hold the six numbers (a, b, c, d, "
                                      "e, f), got " + std::to_string(six.size()));
            std::copy(six.begin(), six.end(), grid.transform.begin());
            // Needs grid.bands, set above, to repeat a single number or None for each band.
            grid.nodata = nodata_of(nodata, grid.bands);

            LineSet lines;
            lines.x = checked_reals(x.object, {kOperation, "x"});
            lines.y = checked_reals(y.object, {kOperation, "y"});
            lines.part_offsets = offsets_of(part_offsets, "part_offsets");
            if (line_offsets.is_none()) {
                lines.line_offsets.resize(lines.part_offsets.empty() ? 0 : lines.part_offsets.size());
                for (std::size_t i = 0; i < lines.line_offsets.size(); ++i)
                    lines.line_offsets[i] = static_cast<int64_t>(i);
            } else {
                lines.line_offsets = offsets_of(line_offsets, "line_offsets");
            }
            LineExposureConfig config;
            config.thresholds = checked_reals(thresholds.object, {kOperation, "thresholds"});
            config.geographic = geographic;
            config.semi_major_m = semi_major_m;
            config.eccentricity_squared = eccentricity_squared;
            config.metres_per_unit = metres_per_unit;
            config.full_turn = full_turn;
            // When the argument is None, lines.segment_m stays empty and the kernel computes the
            // lengths itself.
            if (!segment_m.is_none()) lines.segment_m = checked_reals(segment_m, {kOperation, "segment_m"});

            // The lambdas capture by reference, which holds because the locals outlive the call.
            // Nothing inside without_gil may touch a Python object: the kernel sees only vectors,
            // plain numbers and the memory kept by held.
            LineExposure out = with_progress(progress, kOperation, [&] {
                return without_gil([&] { return line_exposure(grid, lines, config, kOperation); });
            });

            const py::ssize_t n = out.lines;
            const py::ssize_t b = out.bands;
            const py::ssize_t t = out.thresholds;
            py::dict result;
            result["length_m"] = shaped(out.length_m, {n});
            // Filled by hand because NumPy stores a bool as one byte that must be 0 or 1, which
            // the comparison with 0 guarantees.
            py::array_t<bool> inside(n);
            for (py::ssize_t i = 0; i < n; ++i) inside.mutable_data()[i] = out.inside[static_cast<std::size_t>(i)] != 0;
            result["inside"] = inside;
            result["max"] = shaped(out.max, {n, b});
            result["min"] = shaped(out.min, {n, b});
            result["mean"] = shaped(out.mean, {n, b});
            result["cell_mean"] = shaped(out.cell_mean, {n, b});
            result["covered_m"] = shaped(out.covered_m, {n, b});
            result["wet_m"] = shaped(out.wet_m, {n, b});
            result["wet_fraction"] = shaped(out.wet_fraction, {n, b});
            result["over_m"] = shaped(out.over_m, {n, b, t});
            // The wrapper changes only the signature that Python shows, to a dict of str to
            // arrays; the object returned is the same dict.
            return py::typing::Dict<py::str, py::array>(std::move(result));
        },
        py::arg("values"), py::arg("transform"), py::arg("x"), py::arg("y"), py::arg("part_offsets"),
        py::arg("line_offsets") = py::none(), py::kw_only(), py::arg("nodata") = py::none(),
        py::arg("thresholds") = std::vector<double>{}, py::arg("geographic") = false,
        py::arg("semi_major_m") = 6378137.0, py::arg("eccentricity_squared") = 0.0066943799901413165,
        py::arg("metres_per_unit") = 1.0, py::arg("full_turn") = 360.0, py::arg("segment_m") = py::none(),
        py::arg("progress") = py::none(),
        "Exact exposure of lines to a raster, cell by cell: the kernel under nubrix.raster_exposure.\n\n"
        "Each segment of each line is walked through the grid's cells (every cell it passes through with positive "
        "length, no sampling step; a piece of at most 1e-7 of a cell, the rounding of a line through a cell "
        "corner, joins its neighbour). A piece's length is its share of its segment's length in metres: where "
        "geographic, the length on the ellipsoid by the length element at the segment's mid-latitude, "
        "sqrt((M dphi)^2 + (N cos phi dlambda)^2) with M and N the radii of curvature there (the geodesic to 1e-8 "
        "under 1 km), the short way round the circle of longitudes (179.9 to -179.9 degrees is 0.2 degrees long, "
        "walked through the grid's columns a full turn on where the grid spans less than one); else the plane "
        "distance times metres_per_unit; or, given, segment_m. Lines run in parallel with the interpreter lock released; the result "
        "does not depend on the thread count. Ctrl-C stops the call.\n\n"
        "Parameters\n"
        "----------\n"
        "values : numpy.ndarray of float32 or float64\n"
        "    (rows, cols) or (bands, rows, cols). Read in place when read-only down to its owner, else copied. "
        "Values that are not finite, or equal nodata, are missing.\n"
        "transform : sequence of float\n"
        "    The six affine numbers (a, b, c, d, e, f) in rasterio's order: x = a col + b row + c, y = d col + e row "
        "+ f; b and d must be 0.\n"
        "x, y : numpy.ndarray of float64\n"
        "    The points of all lines, in the raster's CRS (longitude and latitude when geographic).\n"
        "part_offsets : numpy.ndarray of int\n"
        "    Part j is points part_offsets[j] to part_offsets[j + 1] - 1; from 0 to the number of points.\n"
        "line_offsets : numpy.ndarray of int, optional\n"
        "    Line i is parts line_offsets[i] to line_offsets[i + 1] - 1; None: one part per line.\n"
        "nodata : float or sequence of float, optional\n"
        "    The missing value of every band, or one per band (None: only non-finite values are missing).\n"
        "thresholds : sequence of float\n"
        "    over_m gives the length over values above each.\n"
        "geographic : bool\n"
        "    x and y are longitude and latitude, in degrees unless full_turn says otherwise.\n"
        "semi_major_m, eccentricity_squared : float\n"
        "    The ellipsoid of a geographic CRS (default WGS 84).\n"
        "metres_per_unit : float\n"
        "    Metres in one unit of a projected CRS.\n"
        "full_turn : float\n"
        "    A full circle in the unit of a geographic CRS: 360 for degrees, 400 for grads.\n"
        "segment_m : numpy.ndarray of float64, optional\n"
        "    Per point, the length in metres of the segment it starts (the last point of a part: any value >= 0); "
        "None: computed as above. For a projected CRS whose scale is not 1 (Web Mercator), the geodesic lengths.\n\n"
        "Returns\n"
        "-------\n"
        "dict of str to numpy.ndarray\n"
        "    length_m and inside (bool: some part lies in the grid) of shape (lines,); max, min, mean, cell_mean, "
        "covered_m, wet_m and wet_fraction of shape (lines, bands); over_m of shape (lines, bands, thresholds). "
        "NaN, and covered_m 0, where a line meets no valid cell.\n\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    If values is not float32 or float64, or offsets are not integers.\n"
        "ValueError\n"
        "    If the transform rotates or has a zero cell size, offsets do not rise from 0 to the number of parts "
        "and points, a point or threshold is not finite, a latitude is out of range, nodata has another count "
        "than bands, or the ellipsoid or metres_per_unit is not finite and positive.");
}

}  // namespace nubrix::python
