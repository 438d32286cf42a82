// Standard streams over a byte buffer in memory, so that the readers and writers
// of the binary formats (binary_io.h) run unchanged on bytes that never touch a
// file: a pickled graph or hierarchy is read by the very code that reads its file,
// with the same checks.
//
// Neither stream owns or copies its buffer. The input stream can seek and tell
// its position, so bytes_left() sees the exact number of bytes present and every
// count is bounded by them as on a regular file. The output stream writes into a
// buffer of fixed size and fails (badbit) instead of writing past its end; callers
// size the buffer exactly beforehand, so the bytes go straight to their final
// place without a growing intermediate copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>

#include "core/positioned_read.h"

namespace nubrix {

namespace detail {

// The get area is the whole buffer; reads copy out of it with memcpy (the
// standard buffer's xsgetn), and nothing lies beyond it to underflow into.
class MemoryInputBuffer final : public std::streambuf {
public:
    MemoryInputBuffer(const char* data, std::size_t size) {
        char* begin = const_cast<char*>(data);  // the get area is only ever read
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = 0;
        if (direction == std::ios_base::cur)
            base = gptr() - eback();
        else if (direction == std::ios_base::end)
            base = egptr() - eback();
        const off_type size = egptr() - eback();
        if (offset < -base || offset > size - base) return pos_type(off_type(-1));
        setg(eback(), eback() + (base + offset), egptr());
        return pos_type(base + offset);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

// The put area is the whole buffer; the inherited overflow() refuses a byte past
// its end, which fails the write.
class MemoryOutputBuffer final : public std::streambuf {
public:
    MemoryOutputBuffer(char* data, std::size_t size) { setp(data, data + size); }
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
};

}  // namespace detail

// Reads `size` bytes at `data`, which must outlive the stream and not change
// while it is read. The same bytes can also be read by position, by several
// threads at once (PositionedSource).
class MemoryInputStream final : public std::istream, public PositionedSource {
public:
    MemoryInputStream(const char* data, std::size_t size)
        : std::istream(nullptr), buffer_(data, size), data_(data), size_(size) {
        rdbuf(&buffer_);
    }

    bool usable() const override { return true; }
    uint64_t size() const override { return size_; }
    bool read_at(void* to, std::size_t size, uint64_t offset) const override {
        if (offset > size_ || size > size_ - offset) return false;
        if (size != 0) std::memcpy(to, data_ + offset, size);
        return true;
    }

private:
    detail::MemoryInputBuffer buffer_;
    const char* data_;
    std::size_t size_;
};

// Writes into the `size` bytes at `data`; a write beyond them sets badbit.
class MemoryOutputStream final : public std::ostream {
public:
    MemoryOutputStream(char* data, std::size_t size) : std::ostream(nullptr), buffer_(data, size) {
        rdbuf(&buffer_);
    }
    // Bytes written so far.
    std::size_t written() const { return buffer_.written(); }

private:
    detail::MemoryOutputBuffer buffer_;
};

}  // namespace nubrix
