// Buffers for secret bytes that are wiped before their memory is released,
// and the map of the secrets of one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <orvik/common/wipe.h>

namespace orvik::broker {

// An owned, growable buffer of T whose every element, spare capacity included,
// is zeroed before its memory goes back to the allocator. The storage is one of
// the common wiping vectors, so blocks left behind by growth are wiped as well.
template <class T, class Storage>
class WipedBuffer {
public:
    WipedBuffer() = default;
    explicit WipedBuffer(std::basic_string_view<T> s) : v_(s.begin(), s.end()) {}
    WipedBuffer(const WipedBuffer&) = default;
    WipedBuffer& operator=(const WipedBuffer& o) {
        if (this != &o) {
            wipe();
            v_ = o.v_;
        }
        return *this;
    }
    WipedBuffer(WipedBuffer&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    WipedBuffer& operator=(WipedBuffer&& o) noexcept {
        if (this != &o) {
            wipe();
            v_ = std::move(o.v_);
            o.v_.clear();
        }
        return *this;
    }
    ~WipedBuffer() { wipe(); }

    // Zeroes the spare capacity, then the contents, and sets the length to 0;
    // the allocation stays.
    void wipe() noexcept {
        const std::size_t n = v_.size();
        const std::size_t cap = v_.capacity();
        if (cap == 0) return;
        // resize within capacity never reallocates
        v_.resize(cap);
        secure_wipe(v_.data() + n, (cap - n) * sizeof(T));
        secure_wipe(v_.data(), n * sizeof(T));
        v_.clear();
    }
    // Wipes, then gives the memory back.
    void drop() noexcept {
        wipe();
        Storage empty;
        v_.swap(empty);
    }

    void reserve(std::size_t n) { v_.reserve(n); }
    // Sets the length to n, new elements zero.
    void resize(std::size_t n) { v_.resize(n); }
    void push_back(T c) { v_.push_back(c); }
    void pop_back() { v_.pop_back(); }
    void append(std::basic_string_view<T> s) { v_.insert(v_.end(), s.begin(), s.end()); }

    T* data() noexcept { return v_.data(); }
    const T* data() const noexcept { return v_.data(); }
    std::size_t size() const noexcept { return v_.size(); }
    std::size_t capacity() const noexcept { return v_.capacity(); }
    bool empty() const noexcept { return v_.empty(); }
    T& operator[](std::size_t i) noexcept { return v_[i]; }
    const T& operator[](std::size_t i) const noexcept { return v_[i]; }
    T& back() noexcept { return v_.back(); }
    const T& back() const noexcept { return v_.back(); }
    std::basic_string_view<T> view() const noexcept { return {v_.data(), v_.size()}; }

    friend bool operator==(const WipedBuffer& a, const WipedBuffer& b) noexcept {
        return a.view() == b.view();
    }

private:
    Storage v_;
};

// Secret bytes (UTF-8 text where they hold text).
using SecretString = WipedBuffer<char, WipingChars>;
// Secret UTF-16 text (the child's environment block).
using SecretWideBuffer = WipedBuffer<char16_t, WipingWide>;

inline void wipe_bytes(SecretString& s) noexcept { s.wipe(); }
inline void wipe_wide(SecretWideBuffer& s) noexcept { s.wipe(); }
inline void drop_secret_bytes(SecretString& s) noexcept { s.drop(); }
inline void drop_secret_wide(SecretWideBuffer& s) noexcept { s.drop(); }

// The secrets of one run, by name in ascending byte order. Names are not
// secret; values are wiped when replaced, erased or released.
class SecretMap {
public:
    using Map = std::map<std::string, SecretString, std::less<>>;

    SecretMap() = default;
    SecretMap(const SecretMap&) = delete;
    SecretMap& operator=(const SecretMap&) = delete;
    SecretMap(SecretMap&& o) noexcept : m_(std::move(o.m_)) { o.m_.clear(); }
    SecretMap& operator=(SecretMap&& o) noexcept {
        if (this != &o) {
            clear();
            m_ = std::move(o.m_);
            o.m_.clear();
        }
        return *this;
    }
    ~SecretMap() { clear(); }

    // A name already present keeps its entry and takes the new value; the
    // replaced value is wiped.
    void insert(std::string name, SecretString value) {
        auto it = m_.find(name);
        if (it == m_.end()) {
            m_.emplace(std::move(name), std::move(value));
        } else {
            it->second = std::move(value);  // move-assignment wipes the old value
        }
    }
    // drop_secret_map: every value wiped and freed, every name freed.
    void clear() noexcept {
        for (auto& [name, value] : m_) value.drop();
        m_.clear();
    }

    std::size_t size() const noexcept { return m_.size(); }
    bool empty() const noexcept { return m_.empty(); }
    bool contains(std::string_view name) const { return m_.find(name) != m_.end(); }
    const SecretString* find(std::string_view name) const {
        auto it = m_.find(name);
        return it == m_.end() ? nullptr : &it->second;
    }
    Map::const_iterator begin() const noexcept { return m_.begin(); }
    Map::const_iterator end() const noexcept { return m_.end(); }

private:
    Map m_;
};

inline void drop_secret_map(SecretMap& m) noexcept { m.clear(); }

}  // namespace orvik::broker
