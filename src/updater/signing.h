// Signing keys of the packager and the signing of manifest bytes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <orvik/common/wipe.h>
#include "ed25519.h"
#include "errors.h"
#include "ml_dsa_65.h"
#include "signature.h"

namespace orvik::updater {

inline constexpr const char* SIGNING_KEY_VARIABLE = "ORVIK_UPDATE_SIGNING_KEY";
inline constexpr const char* PQ_SIGNING_KEY_VARIABLE = "ORVIK_UPDATE_PQ_SIGNING_KEY";

struct SigningKeys {
    std::optional<ed25519::PrivateKey> ed25519_key;
    std::unique_ptr<ml_dsa_65::PrivateKey> ml_dsa_65_key;  // null: Ed25519 alone
};

// Reads the key-file variables and files: SIGNING_KEY_REQUIRED,
// SIGNING_KEY_UNAVAILABLE, SIGNING_KEY_INVALID, PQ_SIGNING_KEY_UNAVAILABLE,
// PQ_SIGNING_KEY_INVALID. Decoded key bytes are wiped on every path.
Result<SigningKeys> load_signing_keys();
// The same from given paths (nullopt: variable not set).
Result<SigningKeys> load_signing_keys_from(std::optional<std::string> ed25519_path,
                                           std::optional<std::string> pq_path);

// A key file's text as DER bytes: lossy UTF-8, White_Space trimmed, strict
// base64. Nullopt when it is not base64.
std::optional<WipingBytes> key_file_der(std::string_view file_text);

// Both signatures over the algorithm's prefix and the manifest bytes.
// Deterministic; cannot fail.
SignatureEnvelope sign_manifest(std::span<const std::uint8_t> manifest_bytes, const SigningKeys& keys);
SignatureEnvelope sign_manifest(std::string_view manifest_bytes, const SigningKeys& keys);

}  // namespace orvik::updater
