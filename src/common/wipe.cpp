#include "orvik/common/wipe.h"

#include <cstring>

namespace orvik {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    // The barrier tells the compiler the zeroed memory is still read, so the
    // stores above cannot be dropped as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void wipe_string(std::string& s) noexcept {
    // The whole buffer, spare capacity included, then the length.
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

void wipe_string(std::u16string& s) noexcept {
    secure_wipe(s.data(), s.capacity() * sizeof(char16_t));
    s.clear();
}

}  // namespace orvik
