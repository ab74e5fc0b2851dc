// Test keys in the updater's file formats, and envelopes signed with them:
// Ed25519 through OpenSSL directly, ML-DSA-65 through the updater's own code.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ml_dsa_65.h"
#include "orvik/common/base64.h"
#include "signature.h"

namespace orvik::updater::testing {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given into one new vector; an empty list gives an empty vector.
inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Views the string's characters as bytes without copying, so the span is valid only while the
// string it views still lives.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string b64(std::span<const std::uint8_t> b) { return base64::encode(b); }

inline const std::uint8_t ED_OID[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
inline const std::uint8_t ML_OID[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};

// Holds one signer's two seeds and the public keys derived from them; make_keys fills all four
// fields.
struct TestKeys {
    std::array<std::uint8_t, 32> ed_seed{};
    std::array<std::uint8_t, 32> ed_public{};
    std::array<std::uint8_t, 32> ml_seed{};
    ml_dsa_65::PublicKeyBytes ml_public{};

    // Each encoder joins a fixed head, the algorithm's identifier bytes, a fixed head for the key
    // field and then the key or seed itself, in that order.
    Bytes ed_spki() const {
        const std::uint8_t head[] = {0x30, 0x2a, 0x30, 0x05};
        const std::uint8_t bits[] = {0x03, 0x21, 0x00};
        return concat({head, ED_OID, bits, ed_public});
    }
    Bytes ed_pkcs8() const {
        const std::uint8_t head[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05};
        const std::uint8_t octets[] = {0x04, 0x22, 0x04, 0x20};
        return concat({head, ED_OID, octets, ed_seed});
    }
    Bytes ml_spki() const {
        const std::uint8_t head[] = {0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b};
        const std::uint8_t bits[] = {0x03, 0x82, 0x07, 0xa1, 0x00};
        return concat({head, ML_OID, bits, ml_public});
    }
    Bytes ml_pkcs8() const {
        const std::uint8_t head[] = {0x30, 0x34, 0x02, 0x01, 0x00, 0x30, 0x0b};
        const std::uint8_t octets[] = {0x04, 0x22, 0x80, 0x20};
        return concat({head, ML_OID, octets, ml_seed});
    }
};

// The seeds follow from n byte by byte, wrapping at 256: n = 3 gives an Ed25519 seed of 3, 4, …,
// 34 and an ML-DSA seed of 21, 22, …, 52, so the same n yields the same keys on every run.
inline TestKeys make_keys(std::uint8_t n) {
    TestKeys k;
    for (int i = 0; i < 32; ++i) {
        k.ed_seed[i] = static_cast<std::uint8_t>(n + i);
        k.ml_seed[i] = static_cast<std::uint8_t>(n * 7 + i);
    }
    // OpenSSL loads the seed as a raw private key and writes out its public key; len starts at 32,
    // the size of the buffer it may fill.
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.ed_seed.data(), 32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(p, k.ed_public.data(), &len);
    EVP_PKEY_free(p);
    k.ml_public = ml_dsa_65::PrivateKey::from_seed(k.ml_seed)->public_key();
    return k;
}

// Ed25519 signs the whole message in one EVP_DigestSign call with no digest named, and its
// signature is 64 bytes, the size sig is given.
inline Bytes ed25519_sign(const TestKeys& k, std::span<const std::uint8_t> msg) {
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.ed_seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, p);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(p);
    return sig;
}

// The scheme's prefix comes first and the manifest's bytes follow unchanged.
inline Bytes ed_message(std::string_view manifest) {
    return concat({ED25519_MESSAGE_PREFIX, bytes_of(manifest)});
}
inline Bytes hybrid_message(std::string_view manifest) {
    return concat({HYBRID_MESSAGE_PREFIX, bytes_of(manifest)});
}

inline std::string ed25519_envelope(const TestKeys& k, std::string_view manifest) {
    return R"({"algorithm":"Ed25519","signature":")" + b64(ed25519_sign(k, ed_message(manifest))) + "\"}";
}

// Both signatures are made over the same hybrid message, so the Ed25519 half here covers the
// hybrid prefix rather than the one ed25519_envelope uses.
inline std::string hybrid_envelope(const TestKeys& k, std::string_view manifest) {
    const Bytes msg = hybrid_message(manifest);
    const auto pq = ml_dsa_65::PrivateKey::from_seed(k.ml_seed)->sign(msg);
    return R"({"algorithm":"Ed25519-ML-DSA-65","signature":")" + b64(ed25519_sign(k, msg)) +
           R"(","pqSignature":")" + b64(pq) + "\"}";
}

}  // namespace orvik::updater::testing
