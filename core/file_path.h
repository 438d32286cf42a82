// Checks on file paths handed in from outside.
#pragma once

#include <stdexcept>
#include <string>

namespace nubrix {

// A path with an embedded NUL would be cut at the NUL by the operating system and
// name another file than the one asked for, so it is refused outright.
inline void require_plain_path(const std::string& path, const char* operation) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(operation) + ": path must not contain a NUL character");
}

}  // namespace nubrix
