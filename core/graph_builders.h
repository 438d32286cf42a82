// Graphs built from outside data: a CSV edge list whose nodes are named by
// strings, and per-edge endpoint coordinates snapped onto a rounded grid (both
// number nodes densely in the order in which they are first met); and the CSR
// arrays of COO triples.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/seeded_hash.h"
#include "core/coord.h"
#include "core/csr_build.h"
#include "core/graph.h"

namespace nubrix {

struct CsvEdgeListOptions {
    std::string path;
    char delimiter = ',';
    bool has_header = true;
    std::string source_col = "source";
    std::string target_col = "target";
    std::string weight_col = "weight";
    bool bidirectional = false;
};

using CsvNameTable = SeededMap<std::string, uint32_t>;  // names come from the file: seeded

// Id of `name`, inserting it with the next free id when absent.
uint32_t csv_node_id(CsvNameTable& names, const std::string& name);

// Reads an edge list; see the header rules in the .cpp. File and header errors are
// std::runtime_error; a weight field that is no number is std::invalid_argument,
// one out of the double range std::out_of_range, a negative or NaN weight
// std::invalid_argument, each naming the file, line, column and text:
// "from_csv: <path> line 3, column "weight": "heavy" is not a number (invalid stod
// argument)"; the column is its header name, or its number from 1 without a header.
std::unique_ptr<ArrayGraph> from_csv(const CsvEdgeListOptions& options);

struct EndpointTable {
    std::map<std::pair<int64_t, int64_t>, uint32_t> ids;
    std::vector<Coord> coords;
    double scale = 1.0;
};

// Id of the node at the rounded key of `point`, creating it (with `point` as its
// exact coordinate) when the key is new. Non-finite coordinates, or ones whose
// scaled value does not fit an i64, throw std::invalid_argument.
uint32_t endpoint_node_id(EndpointTable& table, const Coord& point);

// One edge per segment (two when `directed` is false: the reverse right after),
// endpoints merged when round(10^precision * lat), round(10^precision * lon) agree
// (halves to even). Out-edges keep the order of the segment list.
std::shared_ptr<ArrayGraph> graph_from_endpoints(const std::vector<Coord>& src_coords,
                                                 const std::vector<Coord>& tgt_coords,
                                                 const std::vector<double>& weights,
                                                 int32_t precision, bool directed);

// The CSR arrays of COO triples (Graph.from_coo): a stable counting sort by
// source, so each node keeps the order of its triples. Checked in this order
// before anything is allocated: std::runtime_error "sources, targets, weights
// must have equal length"; std::out_of_range when num_nodes is INVALID_NODE;
// std::runtime_error "source id >= num_nodes" for a source not below num_nodes.
// Targets and weights are left to the graph constructor.
CsrArrays coo_to_csr(uint32_t num_nodes, const std::vector<uint32_t>& sources, const std::vector<uint32_t>& targets,
                     const std::vector<double>& weights);

}  // namespace nubrix
