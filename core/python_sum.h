// Python's sum() over a stream of int and float terms, term by term, so native code
// adds numbers as networkx's Python loops do.
//
// sum() adds the ints exactly (below 2**53 a double holds them) until the first
// float, which is added to their total; from then on it adds left to right, from
// CPython 3.12 with Neumaier's compensation for the float terms (ints still plain),
// the compensation added at the end only when it is finite and not zero.
// `compensated` selects the 3.12 rule.
#pragma once

#include <cmath>

namespace nubrix {

struct PythonSum {
    double value = 0.0;
    double compensation = 0.0;
    bool is_float = false;

    void add(double term, bool term_is_float, bool compensated) {
        if (!is_float || !compensated || !term_is_float) {
            // Ints so far (exact), the first float added to their total, or a plain addition.
            value += term;
            is_float = is_float || term_is_float;
            return;
        }
        const double t = value + term;
        compensation += std::fabs(value) >= std::fabs(term) ? (value - t) + term : (term - t) + value;
        value = t;
    }

    // The sum once every term is in.
    double result(bool compensated) const {
        // As CPython: the compensation only when it is finite and not zero (keeps -0.0 and inf).
        if (compensated && is_float && compensation != 0.0 && std::isfinite(compensation)) return value + compensation;
        return value;
    }
};

}  // namespace nubrix
