// Bytes that several threads may read at given positions at once, beside a
// stream that holds the same bytes at the same positions: a regular file read
// with pread, or a buffer in memory (core/memory_stream.h). A reader that fills
// several arrays of one format in parallel takes them from here, each thread
// its own arrays, where a stream has one read position for all.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nubrix {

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
        auto* to = static_cast<char*>(data);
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

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace nubrix
