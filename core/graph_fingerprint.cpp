#include "core/graph_fingerprint.h"

#include <cstring>

namespace nubrix {

namespace {

// A word-at-a-time streaming hash (the block step of MurmurHash3's 64-bit
// variant) closed by the splitmix64 finaliser: one multiply-rotate-multiply per
// word, about 1 ns, with every input bit reaching every output bit.
class Hasher {
public:
    explicit Hasher(uint64_t domain) : h_(0x6E75627269786670ull ^ domain) {}  // "nubrixfp"

    void add(uint64_t word) {
        word *= 0x87C37B91114253D5ull;
        word = (word << 31) | (word >> 33);
        word *= 0x4CF5AD432745937Full;
        h_ ^= word;
        h_ = (h_ << 27) | (h_ >> 37);
        h_ = h_ * 5 + 0x52DCE729ull;
    }

    void add(double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        add(bits);
    }

    // The running state, to go on from later (resume).
    uint64_t state() const { return h_; }
    static Hasher resume(uint64_t state) {
        Hasher hasher(0);
        hasher.h_ = state;
        return hasher;
    }

    uint64_t finish() const {
        uint64_t z = h_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return z == kUnknownFingerprint ? 1 : z;
    }

private:
    uint64_t h_;
};

// Separate start values, so an edge and a coordinate fingerprint never agree by design.
constexpr uint64_t kEdgeDomain = 1;
constexpr uint64_t kCoordinateDomain = 2;

}  // namespace

EdgeFingerprintStream::EdgeFingerprintStream(uint64_t node_count, uint64_t edge_count) {
    Hasher hasher(kEdgeDomain);
    hasher.add(node_count);
    hasher.add(edge_count);
    state_ = hasher.state();
}

void EdgeFingerprintStream::offsets(const uint32_t* offsets, std::size_t count) {
    Hasher hasher = Hasher::resume(state_);
    for (std::size_t i = 0; i < count; ++i) hasher.add(static_cast<uint64_t>(offsets[i]));
    state_ = hasher.state();
}

void EdgeFingerprintStream::edges(const uint32_t* targets, const double* weights, std::size_t count) {
    // A target and its weight per step: the weight's bits (+ 0.0 turns -0.0 into
    // 0.0, which routes the same).
    Hasher hasher = Hasher::resume(state_);
    for (std::size_t e = 0; e < count; ++e) {
        hasher.add(static_cast<uint64_t>(targets[e]));
        hasher.add(weights[e] + 0.0);
    }
    state_ = hasher.state();
}

uint64_t EdgeFingerprintStream::finish() const { return Hasher::resume(state_).finish(); }

CoordinateFingerprintStream::CoordinateFingerprintStream(uint64_t node_count, uint64_t coordinate_count) {
    Hasher hasher(kCoordinateDomain);
    hasher.add(node_count);
    hasher.add(coordinate_count);
    state_ = hasher.state();
}

void CoordinateFingerprintStream::coords(const Coord* coords, std::size_t count) {
    Hasher hasher = Hasher::resume(state_);
    for (std::size_t i = 0; i < count; ++i) {
        hasher.add(coords[i].lat + 0.0);
        hasher.add(coords[i].lon + 0.0);
    }
    state_ = hasher.state();
}

uint64_t CoordinateFingerprintStream::finish() const { return Hasher::resume(state_).finish(); }

uint64_t edge_fingerprint(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
                          const std::vector<double>& weights) {
    EdgeFingerprintStream stream(offsets.empty() ? 0 : offsets.size() - 1, targets.size());
    stream.offsets(offsets.data(), offsets.size());
    stream.edges(targets.data(), weights.data(), targets.size());
    return stream.finish();
}

uint64_t coordinate_fingerprint(uint64_t node_count, const std::vector<Coord>& coords) {
    CoordinateFingerprintStream stream(node_count, coords.size());
    stream.coords(coords.data(), coords.size());
    return stream.finish();
}

}  // namespace nubrix
