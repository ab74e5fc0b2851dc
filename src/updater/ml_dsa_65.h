// ML-DSA-65 (FIPS 204): pure mode with the empty context, deterministic signing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvik::updater::ml_dsa_65 {

inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t SECRET_KEY_BYTES = 4032;
inline constexpr std::size_t SIGNATURE_BYTES = 3309;

using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;
using PublicKeyBytes = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;

struct PublicKeyState;
struct PrivateKeyState;

// A public key with what every verification needs derived once: the matrix
// A expanded from rho, NTT(t1 * 2^d) and tr = H(pk).
class PublicKey {
public:
    // Null when bytes is not exactly PUBLIC_KEY_BYTES long (every such string
    // is a valid encoding).
    static std::unique_ptr<PublicKey> decode(std::span<const std::uint8_t> bytes);
    ~PublicKey();

    const PublicKeyBytes& bytes() const noexcept;
    // ML-DSA.Verify with the empty context: false for any malformed signature.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    explicit PublicKey(std::unique_ptr<PublicKeyState> s);

private:
    std::unique_ptr<PublicKeyState> s_;
};

// A signing key from its 32-byte seed (ML-DSA.KeyGen_internal). Everything
// secret is wiped when the key goes.
class PrivateKey {
public:
    static std::unique_ptr<PrivateKey> from_seed(std::span<const std::uint8_t> seed);
    ~PrivateKey();

    const PublicKeyBytes& public_key() const noexcept;
    // The FIPS 204 encoding of the secret key (for checks against known keys).
    std::vector<std::uint8_t> encoded_secret_key() const;
    // ML-DSA.Sign, empty context, rnd of 32 zero bytes. Cannot fail.
    Signature sign(std::span<const std::uint8_t> message) const;

    explicit PrivateKey(std::unique_ptr<PrivateKeyState> s);

private:
    std::unique_ptr<PrivateKeyState> s_;
};

}  // namespace orvik::updater::ml_dsa_65
