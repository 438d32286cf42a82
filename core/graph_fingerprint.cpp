#include "core/graph_fingerprint.h"

#include <cstring>

namespace nubrix {

namespace {

// The inverse of an odd number modulo 2^64 (Newton's iteration: each step
// doubles the low bits that are right, from 3).
constexpr uint64_t inverse(uint64_t odd) {
    uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

constexpr uint64_t kAdded = 0x52DCE729ull;
constexpr uint64_t kInverseOf5 = inverse(5);
constexpr uint64_t kFinish1 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kFinish2 = 0x94D049BB133111EBull;
static_assert(kInverseOf5 * 5 == 1 && inverse(kFinish1) * kFinish1 == 1 && inverse(kFinish2) * kFinish2 == 1,
              "each factor of the hash has an inverse modulo 2^64");

// A word-at-a-time streaming hash (the block step of MurmurHash3's 64-bit
// variant) closed by the splitmix64 finaliser: one multiply-rotate-multiply per
// word, about 1 ns, with every input bit reaching every output bit.
class Hasher {
public:
    explicit Hasher(uint64_t domain) : h_(0x6E75627269786670ull ^ domain) {}  // "nubrixfp"

    void add(uint64_t word) {
        h_ ^= mixed(word);
        h_ = (h_ << 27) | (h_ >> 37);
        h_ = h_ * 5 + kAdded;
    }

    void add(double value) { add(bits_of(value)); }

    // add(word) undone: the state before it.
    void remove(uint64_t word) {
        h_ = (h_ - kAdded) * kInverseOf5;
        h_ = (h_ >> 27) | (h_ << 37);
        h_ ^= mixed(word);
    }

    void remove(double value) { remove(bits_of(value)); }

    // The running state, to go on from later (resume).
    uint64_t state() const { return h_; }
    static Hasher resume(uint64_t state) {
        Hasher hasher(0);
        hasher.h_ = state;
        return hasher;
    }

    uint64_t finish() const {
        uint64_t z = h_;
        z = (z ^ (z >> 30)) * kFinish1;
        z = (z ^ (z >> 27)) * kFinish2;
        z ^= z >> 31;
        return z == kUnknownFingerprint ? 1 : z;
    }

    // The state that finish() turns into `fingerprint`; false for 0 and 1, whose
    // state is not one (no state gives 0, and both 0 and 1 give 1).
    static bool unfinish(uint64_t fingerprint, uint64_t& state) {
        if (fingerprint == kUnknownFingerprint || fingerprint == 1) return false;
        uint64_t z = undo_shift_xor(fingerprint, 31);
        z = undo_shift_xor(z * inverse(kFinish2), 27);
        state = undo_shift_xor(z * inverse(kFinish1), 30);
        return true;
    }

private:
    static uint64_t bits_of(double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }

    static uint64_t mixed(uint64_t word) {
        word *= 0x87C37B91114253D5ull;
        word = (word << 31) | (word >> 33);
        return word * 0x4CF5AD432745937Full;
    }

    // x from x ^ (x >> shift): each step puts `shift` more bits from the top right.
    static uint64_t undo_shift_xor(uint64_t z, int shift) {
        uint64_t x = z;
        for (int known = shift; known < 64; known += shift) x = z ^ (x >> shift);
        return x;
    }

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

EdgeFingerprintRewind::EdgeFingerprintRewind(uint64_t fingerprint)
    : possible_(Hasher::unfinish(fingerprint, state_)) {}

void EdgeFingerprintRewind::edges(const uint32_t* targets, const double* weights, std::size_t count) {
    // EdgeFingerprintStream::edges backwards: the last edge first, its weight
    // before its target.
    Hasher hasher = Hasher::resume(state_);
    for (std::size_t e = count; e-- > 0;) {
        hasher.remove(weights[e] + 0.0);
        hasher.remove(static_cast<uint64_t>(targets[e]));
    }
    state_ = hasher.state();
}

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
