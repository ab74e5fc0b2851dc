// Signature envelope, verification keys and the authentication of a manifest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ed25519.h"
#include "errors.h"
#include "ml_dsa_65.h"

namespace orvik::updater {

struct Manifest;

namespace detail {
template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> prefix_bytes(const char (&s)[N]) {
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(s[i]);
    return out;
}
}  // namespace detail

// Domain prefixes of the signed message, shared with the packager. Neither is
// a prefix of the other, so a signature of one algorithm never serves the other.
inline constexpr std::array<std::uint8_t, 25> ED25519_MESSAGE_PREFIX =
    detail::prefix_bytes("orvik-update/ed25519/v001");
inline constexpr std::array<std::uint8_t, 40> HYBRID_MESSAGE_PREFIX =
    detail::prefix_bytes("orvik-update/ed25519+ml-dsa-65/hybrid/v1");

inline constexpr std::string_view ALGORITHM_ED25519 = "Ed25519";
inline constexpr std::string_view ALGORITHM_HYBRID = "Ed25519-ML-DSA-65";

inline constexpr const char* VERIFY_KEY_VARIABLE = "ORVIK_UPDATE_VERIFY_KEY";
inline constexpr const char* PQ_VERIFY_KEY_VARIABLE = "ORVIK_UPDATE_PQ_VERIFY_KEY";

struct SignatureEnvelope {
    std::string algorithm;
    std::string signature;                   // base64 of 64 bytes
    std::optional<std::string> pqSignature;  // base64 of 3,309 bytes, hybrid only
};

struct VerifyKeys {
    ed25519::PublicKey ed25519_key;
    std::unique_ptr<const ml_dsa_65::PublicKey> ml_dsa_65_key;  // null: not configured
};

// Reads the two key variables from the environment.
Result<VerifyKeys> load_verify_keys();
// The same from given values (nullopt: variable not set), raw bytes as the
// environment holds them.
Result<VerifyKeys> load_verify_keys_from(std::optional<std::string_view> ed25519_value,
                                         std::optional<std::string_view> pq_value);

// Reads an envelope by its strict record rules (undeclared keys refused).
std::optional<SignatureEnvelope> read_signature_envelope(std::string_view bytes);
// Compact JSON, keys in declared order, pqSignature only when present.
// SIGNATURE_SERIALIZE_FAILED when a text is not valid UTF-8.
Result<std::string> write_signature_envelope(const SignatureEnvelope& envelope);

// Steps after the manifest has been read and its schema and channel checked:
// the envelope, the algorithm and both signatures over prefix || manifest.
Status verify_envelope(std::string_view manifest_bytes, std::string_view signature_bytes,
                       const VerifyKeys& keys);

// The whole authentication: the manifest parsed from exactly these bytes, or
// MANIFEST_INVALID, MANIFEST_POLICY_INVALID, SIGNATURE_INVALID,
// SIGNATURE_ALGORITHM_UNSUPPORTED or PQ_VERIFY_KEY_REQUIRED.
Result<Manifest> verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                                           const VerifyKeys& keys);

}  // namespace orvik::updater
