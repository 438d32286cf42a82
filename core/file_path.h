// Checks on file paths and names handed in from outside, and files opened by them.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace nubrix {

// A path with an embedded NUL would be cut at the NUL by the operating system and
// name another file than the one asked for, so it is refused outright.
inline void require_plain_path(const std::string& path, const char* operation) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(operation) + ": path must not contain a NUL character");
}

// A directory opens like a file on Linux and then reads as empty, which would be
// reported as a damaged file ("Invalid magic", "Empty CSV file"); callers check
// first and say what it is: std::runtime_error "<failure><path> is a directory".
inline void require_not_directory(const std::string& path, const std::string& failure) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw std::runtime_error(failure + path + " is a directory");
}

// Files read whole, by a size taken from the file system (SRTM tiles): a FIFO
// would block the open until a writer comes, a device read as endless or empty.
// std::runtime_error "<failure><path> is a directory", or "<failure><path> is not
// a regular file (a FIFO, socket or device)"; a path that does not exist passes,
// for the open to report.
inline void require_regular_file(const std::string& path, const std::string& failure) {
    require_not_directory(path, failure);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw std::runtime_error(failure + path + " is not a regular file (a FIFO, socket or device)");
}

// `path` opened to be written from scratch (truncated), after the two checks above;
// std::runtime_error "<failure><path>" when it cannot be opened or is a directory.
inline std::ofstream open_for_writing(const std::string& path, const char* operation,
                                      const std::string& failure = "Cannot open file for writing: ") {
    require_plain_path(path, operation);
    require_not_directory(path, failure);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(failure + path);
    return out;
}

// `path` opened to be read, after the two checks above; std::runtime_error
// "<failure><path>" when it cannot be opened or is a directory.
inline std::ifstream open_for_reading(const std::string& path, const char* operation,
                                      const std::string& failure = "Cannot open file for reading: ") {
    require_plain_path(path, operation);
    require_not_directory(path, failure);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(failure + path);
    return in;
}

// Closes a file written through open_for_writing; a write that failed on the way
// or at the close (a full disk) is std::runtime_error "Failed to write file: <path>".
inline void finish_writing(std::ofstream& out, const std::string& path) {
    out.close();
    if (!out) throw std::runtime_error("Failed to write file: " + path);
}

// Text from outside shown in a message: control characters (a NUL would end the
// message early) become \xNN escapes.
inline std::string visible_text(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace nubrix
