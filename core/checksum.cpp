#include "core/checksum.h"

#include <libdeflate.h>

#include <algorithm>

namespace nubrix {

void Crc32::update(const void* data, std::size_t size) {
    // libdeflate takes the sum so far (the finished value, as zlib's crc32 does)
    // and a length in size_t; pieces of at most 1 GiB keep every build's arithmetic plain.
    const auto* p = static_cast<const unsigned char*>(data);
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t piece = std::min(size, kPiece);
        value_ = libdeflate_crc32(value_, p, piece);
        p += piece;
        size -= piece;
    }
}

}  // namespace nubrix
