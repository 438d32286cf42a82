#include "core/graph_builders.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "core/csr_build.h"
#include "core/file_path.h"
#include "core/interrupt.h"
#include "core/number_parse.h"

namespace nubrix {

namespace {

std::string trim_spaces(const std::string& s, std::size_t begin, std::size_t end) {
    while (begin < end && s[begin] == ' ') ++begin;
    while (end > begin && s[end - 1] == ' ') --end;
    return s.substr(begin, end - begin);
}

// Pieces between delimiters, trimmed of spaces. Quotes have no meaning, and a
// delimiter at the very end of the line does not start a further field.
void split_fields(const std::string& line, char delimiter, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t pos = 0;
    while (true) {
        const std::size_t d = line.find(delimiter, pos);
        if (d == std::string::npos) {
            fields.push_back(trim_spaces(line, pos, line.size()));
            return;
        }
        fields.push_back(trim_spaces(line, pos, d));
        pos = d + 1;
        if (pos == line.size()) return;
    }
}

bool read_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Spreadsheet programs start their CSV exports with a UTF-8 byte-order mark; it is
// no part of the first field.
void drop_byte_order_mark(std::string& line) {
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
}

}  // namespace

uint32_t csv_node_id(CsvNameTable& names, const std::string& name) {
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    if (names.size() >= static_cast<std::size_t>(INVALID_NODE))
        throw std::length_error("from_csv: more than 4294967294 distinct node names");
    const uint32_t id = static_cast<uint32_t>(names.size());
    names.emplace(name, id);
    return id;
}

namespace {

// A weight field as a weight: a number that is not negative or NaN. A failure names
// the file, the line, the column and the text found, keeping the standard
// conversion's words and exception types (std::invalid_argument "invalid stod
// argument", std::out_of_range "stod argument out of range").
double csv_weight(const std::string& text, const CsvEdgeListOptions& options, uint64_t line_number,
                  std::size_t weight_col) {
    const auto place = [&]() {
        const std::string column = options.has_header ? "\"" + visible_text(options.weight_col) + "\""
                                                      : std::to_string(weight_col + 1);
        return "from_csv: " + options.path + " line " + std::to_string(line_number) + ", column " + column +
               ": \"" + visible_text(text) + "\"";
    };
    double w = 0.0;
    try {
        w = parse_double(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(place() + " is not a number (invalid stod argument)");
    } catch (const std::out_of_range&) {
        throw std::out_of_range(place() + " is outside the range of a double (stod argument out of range)");
    }
    if (!(w >= 0.0)) throw std::invalid_argument(place() + " is not a weight (must be non-negative and not NaN)");
    return w;
}

std::unique_ptr<ArrayGraph> read_csv_edges(std::ifstream& in, const CsvEdgeListOptions& options) {
    std::size_t source_col = 0, target_col = 1, weight_col = 2;
    std::string line;
    std::vector<std::string> fields;
    bool first_line = true;
    uint64_t line_number = 0;  // of the line last read, from 1
    auto next_line = [&]() {
        if (!read_line(in, line)) return false;
        ++line_number;
        if (first_line) drop_byte_order_mark(line);
        first_line = false;
        return true;
    };
    if (options.has_header) {
        if (!next_line()) {
            // A read that failed is not an empty file.
            if (in.bad()) throw std::runtime_error("Failed to read CSV file: " + options.path);
            throw std::runtime_error("Empty CSV file");
        }
        split_fields(line, options.delimiter, fields);
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        source_col = target_col = weight_col = kNone;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k] == options.source_col)
                source_col = k;
            else if (fields[k] == options.target_col)
                target_col = k;
            else if (fields[k] == options.weight_col)
                weight_col = k;
        }
        if (source_col == kNone)
            throw std::runtime_error("Source column not found: " + visible_text(options.source_col));
        if (target_col == kNone)
            throw std::runtime_error("Target column not found: " + visible_text(options.target_col));
        if (weight_col == kNone)
            throw std::runtime_error("Weight column not found: " + visible_text(options.weight_col));
    }
    const std::size_t last_col = std::max({source_col, target_col, weight_col});

    CsvNameTable names;
    std::vector<Edge> edges;
    while (next_line()) {
        if (line.empty()) continue;
        split_fields(line, options.delimiter, fields);
        if (fields.size() <= last_col) continue;
        const uint32_t s = csv_node_id(names, fields[source_col]);
        const uint32_t t = csv_node_id(names, fields[target_col]);
        const double w = csv_weight(fields[weight_col], options, line_number, weight_col);
        edges.push_back(Edge{s, t, w, 0.0, {}});
        if (options.bidirectional) edges.push_back(Edge{t, s, w, 0.0, {}});
    }
    const auto n = static_cast<uint32_t>(names.size());
    names.clear();
    return std::make_unique<ArrayGraph>(n, std::move(edges));
}

}  // namespace

std::unique_ptr<ArrayGraph> from_csv(const CsvEdgeListOptions& options) {
    std::ifstream in = open_for_reading(options.path, "from_csv", "Cannot open CSV file: ");
    // std::getline swallows what goes wrong inside it and reports it as the end of
    // the input: a line longer than memory allows (an endless input without a line
    // end, such as /dev/zero) would read as "Empty CSV file" or a graph cut short.
    // With badbit raising, the failed allocation leaves as itself (std::bad_alloc)
    // and a read error as the message below.
    in.exceptions(std::ios::badbit);
    try {
        return read_csv_edges(in, options);
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Failed to read CSV file: " + options.path);
    }
}

namespace {

// The coordinate is checked before it is scaled: a finite coordinate whose scaled
// value overflows (a large precision: 10^400 is infinite, and 0 x infinity is NaN)
// is the precision's fault, not the coordinate's.
int64_t snap_key(double coordinate, double scale) {
    if (!std::isfinite(coordinate))
        throw std::invalid_argument("graph_from_endpoints: coordinates must be finite");
    const double r = std::nearbyint(scale * coordinate);
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        throw std::invalid_argument(
            "graph_from_endpoints: scaled coordinate must fit a 64-bit integer (lower the precision)");
    return static_cast<int64_t>(r);
}

}  // namespace

uint32_t endpoint_node_id(EndpointTable& table, const Coord& point) {
    const std::pair<int64_t, int64_t> key{snap_key(point.lat, table.scale), snap_key(point.lon, table.scale)};
    auto it = table.ids.find(key);
    if (it != table.ids.end()) return it->second;
    if (table.coords.size() >= static_cast<std::size_t>(INVALID_NODE))
        throw std::length_error("graph_from_endpoints: more than 4294967294 distinct endpoints");
    const uint32_t id = static_cast<uint32_t>(table.coords.size());
    table.ids.emplace(key, id);
    table.coords.push_back(point);
    return id;
}

std::shared_ptr<ArrayGraph> graph_from_endpoints(const std::vector<Coord>& src_coords,
                                                 const std::vector<Coord>& tgt_coords,
                                                 const std::vector<double>& weights,
                                                 int32_t precision, bool directed) {
    if (src_coords.size() != tgt_coords.size() || src_coords.size() != weights.size())
        throw std::invalid_argument(
            "graph_from_endpoints: src_coords, tgt_coords and weights must have the same length");
    EndpointTable table;
    table.scale = std::pow(10.0, static_cast<double>(precision));

    const std::size_t per_segment = directed ? 1 : 2;
    std::vector<uint32_t> src, dst;
    std::vector<double> w;
    src.reserve(src_coords.size() * per_segment);
    dst.reserve(src_coords.size() * per_segment);
    w.reserve(src_coords.size() * per_segment);
    for (std::size_t i = 0; i < src_coords.size(); ++i) {
        if ((i & 0xFFF) == 0) poll_interrupt();  // two ordered-map lookups per segment
        const uint32_t u = endpoint_node_id(table, src_coords[i]);
        const uint32_t v = endpoint_node_id(table, tgt_coords[i]);
        src.push_back(u);
        dst.push_back(v);
        w.push_back(weights[i]);
        if (!directed) {
            src.push_back(v);
            dst.push_back(u);
            w.push_back(weights[i]);
        }
    }
    if (src.size() > 0xFFFFFFFFull) throw std::length_error("graph_from_endpoints: at most 4294967295 edges");

    CsrArrays csr = csr_from_edge_arrays("graph_from_endpoints", static_cast<uint32_t>(table.coords.size()), src, dst, w);
    return std::make_shared<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets), std::move(csr.weights),
                                        std::move(table.coords));
}

CsrArrays coo_to_csr(uint32_t num_nodes, const std::vector<uint32_t>& sources, const std::vector<uint32_t>& targets,
                     const std::vector<double>& weights) {
    if (targets.size() != sources.size() || weights.size() != sources.size())
        throw std::runtime_error("sources, targets, weights must have equal length");
    if (num_nodes == INVALID_NODE) throw std::out_of_range("from_coo: num_nodes must be < 4294967295");
    if (sources.size() > 0xFFFFFFFFull) throw std::length_error("from_coo: at most 4294967295 edges");
    for (uint32_t s : sources)
        if (s >= num_nodes) throw std::runtime_error("source id >= num_nodes");
    return csr_from_edge_arrays("from_coo", num_nodes, sources, targets, weights);
}

}  // namespace nubrix
