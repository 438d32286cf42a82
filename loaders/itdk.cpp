#include "loaders/itdk.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/coord_check.h"
#include "core/file_path.h"
#include "core/memory_budget.h"
#include "core/seeded_hash.h"
#include "loaders/text_input.h"

namespace nubrix {

namespace {

constexpr uint64_t kMaxEdges = 0xFFFFFFFFull;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// White-space separated tokens of one line; an empty view once they run out.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    std::string_view next() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "N17:" and "N17:10.0.0.1" name the router N17.
std::string_view strip_after_colon(std::string_view token) { return token.substr(0, token.find(':')); }

// Lines that carry records: not blank, not a "#" comment.
bool next_record_line(LineReader& reader, std::string_view& line) {
    while (reader.next(line)) {
        line = without_trailing_cr(line);
        if (!line.empty() && line[0] != '#') return true;
    }
    return false;
}

class NodeTable {
public:
    uint32_t intern(std::string_view name) {
        key_.assign(name.data(), name.size());
        auto it = ids_.find(key_);
        if (it != ids_.end()) return it->second;
        if (ids_.size() >= static_cast<std::size_t>(INVALID_NODE))
            throw std::length_error("load_caida_itdk: more than 4294967294 routers");
        const auto id = static_cast<uint32_t>(ids_.size());
        ids_.emplace(key_, id);
        return id;
    }
    // INVALID_NODE for a name not in the table.
    uint32_t find(std::string_view name) {
        key_.assign(name.data(), name.size());
        auto it = ids_.find(key_);
        return it == ids_.end() ? INVALID_NODE : it->second;
    }
    uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }

private:
    SeededMap<std::string, uint32_t> ids_;
    std::string key_;
};

// Bytes a directed edge holds at the peak of a load: its source, target and
// weight here (16), the grouping order and CSR target and weight (16), and the
// slack of the growing arrays (8).
constexpr uint64_t kPeakBytesPerEdge = 40;

LineReader open_release_file(const std::string& path, const std::string& failure) {
    require_not_directory(path, failure);
    LineReader reader(path);
    if (!reader.is_open()) throw std::runtime_error(failure + path);
    return reader;
}

}  // namespace

bool is_placeholder_address(std::string_view address) {
    if (address.size() >= 2 && (address[0] == 'f' || address[0] == 'F') && (address[1] == 'f' || address[1] == 'F'))
        return true;
    const std::string_view first = address.substr(0, address.find('.'));
    if (first.empty()) return false;
    uint64_t value = 0;
    for (char c : first) {
        if (c < '0' || c > '9') return false;
        // Saturates: anything past 255 is no octet, and stays past 224 here.
        if (value < 1000) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value == 0 || value >= 224;
}

LoadedNetwork load_caida_itdk(const ItdkConfig& config) {
    require_plain_path(config.nodes_path, "load_caida_itdk");
    require_plain_path(config.links_path, "load_caida_itdk");
    require_plain_path(config.nodes_geo_path, "load_caida_itdk");
    LineReader nodes = open_release_file(config.nodes_path, "Cannot open CAIDA ITDK .nodes file: ");
    LineReader links = open_release_file(config.links_path, "Cannot open CAIDA ITDK .links file: ");
    std::unique_ptr<LineReader> geo;
    if (!config.nodes_geo_path.empty()) {
        // Asked for by name, so its absence is reported rather than silently
        // giving a graph without coordinates.
        geo = std::make_unique<LineReader>(
            open_release_file(config.nodes_geo_path, "Cannot open CAIDA ITDK .nodes.geo file: "));
    }

    NodeTable table;
    SeededSet<uint32_t> placeholders;
    std::string_view line;
    while (next_record_line(nodes, line)) {
        Tokens tokens(line);
        if (tokens.next() != "node") continue;
        const std::string_view name = strip_after_colon(tokens.next());
        if (name.empty()) continue;
        const uint32_t id = table.intern(name);
        if (!config.drop_placeholder_nodes) continue;
        bool any = false;
        bool all = true;
        for (std::string_view address = tokens.next(); !address.empty(); address = tokens.next()) {
            any = true;
            if (!is_placeholder_address(address)) {
                all = false;
                break;
            }
        }
        if (any && all) placeholders.insert(id);
    }

    std::vector<uint32_t> sources, targets;
    // Most links join a few routers and a linear scan deduplicates them; past
    // kScanLimit members a hash set takes over, so a link of thousands of routers
    // stays linear.
    constexpr std::size_t kScanLimit = 32;
    std::vector<uint32_t> members;
    SeededSet<uint32_t> member_set;
    const uint64_t memory_ceiling = memory_ceiling_bytes();
    while (next_record_line(links, line)) {
        Tokens tokens(line);
        if (tokens.next() != "link") continue;
        const std::string_view link_name = tokens.next();
        if (link_name.empty()) continue;
        members.clear();
        member_set.clear();
        for (std::string_view token = tokens.next(); !token.empty(); token = tokens.next()) {
            const std::string_view name = strip_after_colon(token);
            if (name.empty() || name[0] != 'N') continue;
            const uint32_t id = table.intern(name);
            if (!placeholders.empty() && placeholders.count(id) != 0) continue;
            if (members.size() < kScanLimit) {
                if (std::find(members.begin(), members.end(), id) != members.end()) continue;
            } else {
                if (member_set.empty()) member_set.insert(members.begin(), members.end());
                if (!member_set.insert(id).second) continue;
            }
            members.push_back(id);
        }
        const uint64_t k = members.size();
        if (k < 2) continue;
        // A clique is quadratic in the link's size: its edge count is checked in 64
        // bits against the graph's range and the memory the edges would take before
        // any of them is made. The arrays grow with the edges actually added.
        const uint64_t pairs = config.expansion == ItdkLinkExpansion::STAR ? k - 1 : k * (k - 1) / 2;
        const uint64_t added = 2 * pairs;
        const auto refuse = [&](const std::string& why) {
            throw std::invalid_argument("load_caida_itdk: link " + std::string(strip_after_colon(link_name)) +
                                        " (" + config.links_path + " line " + std::to_string(links.line_number()) +
                                        ", " + std::to_string(k) + " routers) expands to " + std::to_string(added) +
                                        " edges, which " + why + " (try STAR expansion)");
        };
        if (added > kMaxEdges - sources.size()) refuse("takes the graph past 4294967295 edges");
        const uint64_t total = sources.size() + added;
        if (total > memory_ceiling / kPeakBytesPerEdge)
            refuse("would need about " + std::to_string(total * kPeakBytesPerEdge >> 20) +
                   " MiB with the edges before it, more than this process can hold (" +
                   std::to_string(memory_ceiling >> 20) + " MiB)");
        auto add_pair = [&](uint32_t u, uint32_t v) {
            sources.push_back(u);
            targets.push_back(v);
            sources.push_back(v);
            targets.push_back(u);
        };
        if (config.expansion == ItdkLinkExpansion::STAR) {
            for (std::size_t i = 1; i < members.size(); ++i) add_pair(members[0], members[i]);
        } else {
            for (std::size_t i = 0; i + 1 < members.size(); ++i)
                for (std::size_t j = i + 1; j < members.size(); ++j) add_pair(members[i], members[j]);
        }
    }

    const uint32_t n = table.size();
    std::vector<Coord> coords;
    bool located = false;
    if (geo) {
        coords.assign(n, Coord{0.0, 0.0});
        while (next_record_line(*geo, line)) {
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            Tokens head(line.substr(0, colon));
            head.next();  // the record tag, "node.geo"
            const std::string_view name = head.next();
            if (name.empty() || name[0] != 'N') continue;
            const uint32_t id = table.find(name);
            if (id == INVALID_NODE) continue;
            std::string_view rest = line.substr(colon + 1);
            if (!rest.empty() && rest[0] == '\t') rest.remove_prefix(1);
            // Fields: continent, country, region, city, latitude, longitude, ...
            std::string_view lat_text, lon_text;
            std::size_t count = 0;
            std::size_t start = 0;
            while (true) {
                const std::size_t tab = rest.find('\t', start);
                const std::string_view field =
                    rest.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
                if (count == 4) lat_text = field;
                if (count == 5) lon_text = field;
                ++count;
                if (tab == std::string_view::npos || count >= 6) break;
                start = tab + 1;
            }
            if (count < 6) continue;
            // A latitude or longitude that does not read, or is no place on the
            // earth, changes nothing.
            double lat = 0.0, lon = 0.0;
            if (!read_leading_real(lat_text, lat) || !read_leading_real(lon_text, lon)) continue;
            if (!valid_coord(Coord{lat, lon})) continue;
            coords[id] = Coord{lat, lon};
            located = true;
        }
        if (!located) coords.clear();
    }

    const std::vector<double> weights(sources.size(), 1.0);
    return make_loaded_network("load_caida_itdk", n, sources, targets, weights, std::move(coords));
}

}  // namespace nubrix
