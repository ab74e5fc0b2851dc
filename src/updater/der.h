// Strict DER for the few key structures the updater accepts: a
// SubjectPublicKeyInfo and a PKCS#8 OneAsymmetricKey, each exactly one
// structure with nothing after it, minimal lengths, no parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvik::updater::der {

// DER content octets of the two algorithm identifiers' OIDs.
inline constexpr std::uint8_t OID_ED25519[] = {0x2b, 0x65, 0x70};  // 1.3.101.112
inline constexpr std::uint8_t OID_ML_DSA_65[] = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                 0x03, 0x04, 0x03, 0x12};  // 2.16.840.1.101.3.4.3.18

// SEQUENCE { SEQUENCE { OID } , BIT STRING (0 unused bits) key }. Returns the
// key bytes (a view into der) when the OID matches and the key has key_bytes.
std::optional<std::span<const std::uint8_t>> read_subject_public_key_info(std::span<const std::uint8_t> der,
                                                                          std::span<const std::uint8_t> oid,
                                                                          std::size_t key_bytes);

// A OneAsymmetricKey (RFC 5958, version 1 or 2) with the given algorithm and
// no parameters. Views into der.
struct PrivateKeyInfo {
    std::span<const std::uint8_t> private_key;                // content of the privateKey OCTET STRING
    std::optional<std::span<const std::uint8_t>> public_key;  // [1] bits, when carried (version 2 only)
};
std::optional<PrivateKeyInfo> read_private_key_info(std::span<const std::uint8_t> der,
                                                    std::span<const std::uint8_t> oid);

// Ed25519 (RFC 8410): the private key is an OCTET STRING of 32 bytes, and a
// carried public key is 32 bytes.
struct Ed25519PrivateKey {
    std::span<const std::uint8_t> seed;
    std::optional<std::span<const std::uint8_t>> public_key;
};
std::optional<Ed25519PrivateKey> read_ed25519_private_key(std::span<const std::uint8_t> der);

// ML-DSA-65 in the seed form only: privateKey holds exactly [0] IMPLICIT
// OCTET STRING (primitive) of 32 bytes. A carried public key is ignored.
std::optional<std::span<const std::uint8_t>> read_ml_dsa_65_seed(std::span<const std::uint8_t> der);

}  // namespace orvik::updater::der
