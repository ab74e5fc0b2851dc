// SHA-256 on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvik::digest {

using Sha256Bytes = std::array<std::uint8_t, 32>;

std::string to_hex(std::span<const std::uint8_t> bytes);  // lowercase
Sha256Bytes sha256(std::span<const std::uint8_t> data);
Sha256Bytes sha256(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256: feed data through update in as many calls as needed, then call finish for
// the digest of everything fed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    // Not copyable, since each object owns one OpenSSL context through impl_.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    Sha256Bytes finish();
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::digest
