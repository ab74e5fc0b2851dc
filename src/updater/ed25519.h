// Ed25519 (pure, no context) on OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace orvik::updater::ed25519 {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Whether 32 bytes decode to a curve point by the strict rules of key decoding:
// y below p, x recoverable, and no "negative zero" x.
bool decodes_to_point(std::span<const std::uint8_t, PUBLIC_KEY_BYTES> bytes);

// A public key checked to decode to a curve point, kept in the form OpenSSL
// verifies with so that nothing is decoded again per signature.
class PublicKey {
public:
    static std::optional<PublicKey> decode(std::span<const std::uint8_t> bytes);

    const std::array<std::uint8_t, PUBLIC_KEY_BYTES>& bytes() const noexcept { return bytes_; }

    // Cofactorless check: S below L, then encode([S]B - [k]A) == R with
    // k = SHA-512(R || A || M) mod L. Small-order keys and R are not refused.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

private:
    PublicKey() = default;
    std::array<std::uint8_t, PUBLIC_KEY_BYTES> bytes_{};
    PkeyPtr pkey_;
};

// A private key from its 32-byte seed; the seed is wiped when the key goes.
class PrivateKey {
public:
    static std::optional<PrivateKey> from_seed(std::span<const std::uint8_t> seed);

    const std::array<std::uint8_t, PUBLIC_KEY_BYTES>& public_key() const noexcept { return public_; }
    // Deterministic RFC 8032 signature. Cannot fail for a key made by from_seed.
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    PrivateKey() = default;
    std::array<std::uint8_t, PUBLIC_KEY_BYTES> public_{};
    PkeyPtr pkey_;  // OpenSSL wipes its copy of the seed when freeing it
};

}  // namespace orvik::updater::ed25519
