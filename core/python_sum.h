// Python's sum() over a stream of int and float terms, term by term, so native code
// adds numbers as networkx's Python loops do.
//
// A term's mark says what Python object it is: bit 0 a float, bit 1 a NumPy scalar
// (0 int, 1 float, 2 NumPy's int64, 3 NumPy's float64). A sum's type is the or of
// its terms' marks.
//
// sum() adds the ints exactly (below 2**53 a double holds them) until the first
// float, which is added to their total; from then on it adds left to right, from
// CPython 3.12 with Neumaier's compensation for the float terms (ints still plain),
// the compensation added at the end only when it is finite and not zero.
// `compensated` selects the 3.12 rule. Its fast loops take only Python's own ints
// and floats: at the first NumPy term it adds the compensation so far (under the
// same condition), and from then on every term is added plainly by the scalars'
// own addition.
#pragma once

#include <cmath>
#include <cstdint>

namespace nubrix {

struct PythonSum {
    double value = 0.0;
    double compensation = 0.0;
    uint8_t mark = 0;      // the or of the terms' marks
    bool generic = false;  // past a NumPy term: plain additions only

    bool is_float() const { return (mark & 1) != 0; }

    void add(double term, uint8_t term_mark, bool compensated) {
        if ((term_mark & 2) != 0 && !generic) {
            value = result(compensated);
            compensation = 0.0;
            generic = true;
        }
        if (generic || !compensated || !is_float() || term_mark != 1) {
            // Ints so far (exact), the first float added to their total, an int, or a plain addition.
            value += term;
            mark = static_cast<uint8_t>(mark | term_mark);
            return;
        }
        const double t = value + term;
        compensation += std::fabs(value) >= std::fabs(term) ? (value - t) + term : (term - t) + value;
        value = t;
    }

    // The sum once every term is in.
    double result(bool compensated) const {
        // As CPython: the compensation only when it is finite and not zero (keeps -0.0 and inf).
        if (compensated && !generic && is_float() && compensation != 0.0 && std::isfinite(compensation))
            return value + compensation;
        return value;
    }
};

}  // namespace nubrix
