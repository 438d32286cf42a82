// The query work of saved hierarchies: settled nodes plus arcs looked at
// (CHQuery::last_work, the count the library's own query keeps) summed over the
// same point-to-point queries on each hierarchy. bench/bench_ch_build.py runs it
// to compare the hierarchies of the sequential and the parallel builds.
//
// Usage: ch_query_work PAIRS_FILE HIERARCHY_FILE...
// PAIRS_FILE holds the queries as little-endian uint32 (source, target) pairs.
// Prints one JSON line per hierarchy: {"file": ..., "queries": ..., "work": ...,
// "seconds": ...}, the seconds the best of three passes over the queries took
// (no interpreter in between, so what differs is the hierarchy's own cost).
// Built only with -DNUBRIX_BENCH_QUERY_WORK=ON; not part of the library.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ch/ch_query.h"
#include "core/ch/contraction_hierarchy.h"

using namespace nubrix;

namespace {

std::vector<uint32_t> read_pairs(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % 8 != 0) throw std::runtime_error(std::string(path) + ": not a list of uint32 pairs");
    std::vector<uint32_t> ids(bytes.size() / 4);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        ids[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PAIRS_FILE HIERARCHY_FILE...\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<uint32_t> ids = read_pairs(argv[1]);
        for (int f = 2; f < argc; ++f) {
            const ContractionResult ch = ContractionResult::load(argv[f]);
            CHQuery query(ch);
            uint64_t work = 0;
            double seconds = 0.0;
            for (int pass = 0; pass < 3; ++pass) {
                work = 0;
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t i = 0; i + 1 < ids.size(); i += 2) {
                    query.distance(ids[i], ids[i + 1]);
                    work += query.last_work();
                }
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                seconds = pass == 0 ? took : std::min(seconds, took);
            }
            std::printf("{\"file\": \"%s\", \"queries\": %zu, \"work\": %llu, \"seconds\": %.6f}\n", argv[f],
                        ids.size() / 2, static_cast<unsigned long long>(work), seconds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
