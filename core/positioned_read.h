// Bytes that several threads may read at given positions at once, beside a
// stream that holds the same bytes at the same positions: a regular file read
// with pread, or a buffer in memory (core/memory_stream.h). A reader that fills
// several arrays of one format in parallel takes them from here, each thread
// its own arrays, where a stream has one read position for all.
//
// Also the placing of such reads in memory. The kernel copies a file's cached
// bytes out with `rep movsb` on x86 CPUs with fast short moves, and on AMD Zen 3
// that copy runs six to eight times slower when the destination lies 1 to 31
// bytes past the source modulo 4096 (each load then seems to depend on a store
// just made: 2 MB in 0.8-1.0 ms against 0.14-0.19 ms; copies in user space are not
// affected). An array's place in memory is its allocator's and its place in the
// file is the format's, so nothing else keeps them apart: large reads so placed
// go through a buffer that lies as the file does, and are copied on from there
// while it is in cache.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace nubrix {

// Reads of at least this many bytes are placed; a smaller copy costs little
// either way.
constexpr std::size_t kPlacedReadFrom = std::size_t{1} << 14;

// Whether the kernel's copy of file bytes at `offset` to `to` would be the slow
// one: the destination 1 to 31 bytes past the source modulo 4096.
inline bool read_would_be_misplaced(const void* to, uint64_t offset) {
    const auto lag = (reinterpret_cast<uintptr_t>(to) - static_cast<uintptr_t>(offset)) & 4095u;
    return lag != 0 && lag < 32;
}

// This thread's buffer for placed reads: up to kPlacedReadPiece bytes from the
// address returned, which lies at `offset` modulo 64 (so 0 or a multiple of 64
// past it modulo 4096). Made on a thread's first misplaced read and kept.
constexpr std::size_t kPlacedReadPiece = std::size_t{1} << 17;
inline char* placed_read_buffer(uint64_t offset) {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kPlacedReadPiece + 64]);
    char* raw = buffer.get();
    return raw + ((static_cast<uintptr_t>(offset) - reinterpret_cast<uintptr_t>(raw)) & 63u);
}

// Reads `size` bytes at byte `offset` of what `read(data, size, offset)` reads
// (a whole read, or false) into `to`: straight there, or where the kernel's copy
// would be slow, through this thread's placed buffer, piece by piece.
template <typename Read>
bool read_placed(char* to, std::size_t size, uint64_t offset, Read&& read) {
    if (size < kPlacedReadFrom || !read_would_be_misplaced(to, offset)) return read(to, size, offset);
    char* buffer = placed_read_buffer(offset);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(kPlacedReadPiece, size - done);
        if (!read(buffer, piece, offset + done)) return false;
        std::memcpy(to + done, buffer, piece);
        done += piece;
    }
    return true;
}

class PositionedSource {
public:
    virtual ~PositionedSource() = default;
    // Whether the bytes can be read here at all.
    virtual bool usable() const = 0;
    // The number of bytes, positions 0 to size() - 1.
    virtual uint64_t size() const = 0;
    // Reads `size` bytes at `offset` into `data`: false when the bytes end
    // first or a read fails.
    virtual bool read_at(void* data, std::size_t size, uint64_t offset) const = 0;
};

// A regular file opened by its path for reads at given positions (pread), which
// several threads may make at once: beside a stream opened on the same path, for
// a reader that fills several arrays of one file in parallel. Opening never
// throws: a path that cannot be opened, or that is not a regular file (a pipe
// has no positions), gives a file that is not usable(), and the caller reads
// its stream alone. The file may be replaced between the two opens; whatever is
// read from either is checked as the stream's bytes are (the checksum), so
// nothing is trusted for being read by position.
class PositionedFile final : public PositionedSource {
public:
    explicit PositionedFile(const std::string& path) {
        if (path.find('\0') != std::string::npos) return;
        // Without blocking: a FIFO whose writer has gone would hold the open.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return;
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
            close();
            return;
        }
        size_ = static_cast<uint64_t>(info.st_size);
    }
    ~PositionedFile() { close(); }
    PositionedFile(const PositionedFile&) = delete;
    PositionedFile& operator=(const PositionedFile&) = delete;

    bool usable() const override { return fd_ >= 0; }
    // Bytes in the file when it was opened.
    uint64_t size() const override { return size_; }

    bool read_at(void* data, std::size_t size, uint64_t offset) const override {
        return read_placed(static_cast<char*>(data), size, offset,
                           [this](char* to, std::size_t bytes, uint64_t at) { return read_all(to, bytes, at); });
    }

private:
    bool read_all(char* to, std::size_t size, uint64_t offset) const {
        while (size > 0) {
            if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
            const ssize_t got = ::pread(fd_, to, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            to += got;
            size -= static_cast<std::size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace nubrix
