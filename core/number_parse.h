// Locale-independent number parsing and formatting.
//
// The C library's strtod and printf follow the process locale (a decimal comma
// under de_DE), so file readers and text writers use these instead.
#pragma once

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace nubrix {

// Parses the longest valid prefix of `s` after leading white space, as the
// standard string-to-double conversion does in the "C" locale: an optional sign,
// decimal or 0x-hexadecimal digits, and the spellings of infinity and NaN;
// trailing characters are ignored. `consumed`, when given, receives the number of
// characters used. Throws std::invalid_argument "invalid stod argument" when there
// is no numeric prefix and std::out_of_range "stod argument out of range" when the
// value does not fit a double.
inline double parse_double(std::string_view s, std::size_t* consumed = nullptr) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' ||
                            s[i] == '\f' || s[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const char* first = s.data() + i;
    const char* last = s.data() + s.size();
    auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    double value = 0.0;
    std::from_chars_result r{};
    if (last - first >= 3 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
        (is_hex(first[2]) || (first[2] == '.' && last - first >= 4 && is_hex(first[3])))) {
        r = std::from_chars(first + 2, last, value, std::chars_format::hex);
    } else {
        if (first < last && (*first == '+' || *first == '-'))
            throw std::invalid_argument("invalid stod argument");
        r = std::from_chars(first, last, value, std::chars_format::general);
    }
    if (r.ec == std::errc::invalid_argument) throw std::invalid_argument("invalid stod argument");
    if (r.ec == std::errc::result_out_of_range) throw std::out_of_range("stod argument out of range");
    if (consumed) *consumed = static_cast<std::size_t>(r.ptr - s.data());
    return negative ? -value : value;
}

// A double as printf's "%f" writes it in the "C" locale: fixed notation with six
// digits after the point; "inf", "-inf" and "nan" for the non-finite values.
inline std::string format_fixed6(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// The shortest text that reads back as `v` ("1.5", "1e+300", "inf", "nan"), for
// messages; independent of the locale.
inline std::string format_shortest(double v) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace nubrix
