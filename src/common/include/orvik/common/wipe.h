// Wiping of memory that held secrets, and buffers that wipe themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Zeroes n bytes in a way the optimiser may not remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Allocator that wipes every block, its whole capacity, before releasing it,
// also the old block when a container grows.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Owning buffers with no small-buffer storage, so every byte they ever held lies
// in an allocator block and is wiped on growth and on release.
using WipingBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using WipingChars = std::vector<char, WipingAllocator<char>>;
using WipingWide = std::vector<char16_t, WipingAllocator<char16_t>>;

// Wipes a std::string in place, spare capacity included (for strings that
// cannot be replaced by a wiping buffer, such as parser output).
void wipe_string(std::string& s) noexcept;
void wipe_string(std::u16string& s) noexcept;

}  // namespace orvik
