// Linked only into the portable (wheel) build, with the linker options
// -Wl,--wrap=arc4random -Wl,--wrap=arc4random_buf -Wl,--wrap=hypot: the references that
// would otherwise tie the wheel to a newer glibc than the rest of the module needs.
//
// arc4random and arc4random_buf (glibc 2.36) are what the static libstdc++ (std::random_device)
// and the static expat (its hash salt) take entropy from; getrandom (glibc 2.25) gives the
// same kernel entropy, and /dev/urandom stands in where the kernel lacks the call.
//
// hypot: glibc 2.35 gave the function a new symbol version when it dropped the old SVID
// error handling; both versions compute the value with the same code, so the older one
// returns the same results here and also loads on older systems.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {

double nubrix_hypot_before_2_35(double x, double y);
__asm__(".symver nubrix_hypot_before_2_35, hypot@GLIBC_2.2.5");

double __wrap_hypot(double x, double y) { return nubrix_hypot_before_2_35(x, y); }

void __wrap_arc4random_buf(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    if (size == 0) return;
    std::FILE* urandom = std::fopen("/dev/urandom", "rb");
    if (urandom != nullptr) {
        size -= std::fread(out, 1, size, urandom);
        std::fclose(urandom);
    }
    // Like arc4random_buf itself, never return without the bytes asked for.
    if (size > 0) std::abort();
}

std::uint32_t __wrap_arc4random() {
    std::uint32_t value;
    __wrap_arc4random_buf(&value, sizeof value);
    return value;
}

}  // extern "C"
