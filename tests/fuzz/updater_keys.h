// Fixed key pairs for the updater's fuzz targets, made once from fixed seeds.
#pragma once

#include "fuzz_check.h"

#include "ed25519.h"
#include "manifest.h"
#include "ml_dsa_65.h"
#include "signature.h"
#include "signing.h"

#include <array>

namespace orvik::fuzz {

// signing holds both private keys; hybrid verifies with both public keys, ed_only with the ML-DSA
// key left null.
struct UpdaterKeys {
    updater::SigningKeys signing;
    std::optional<updater::VerifyKeys> hybrid;   // both keys
    std::optional<updater::VerifyKeys> ed_only;  // Ed25519 alone
};

inline const UpdaterKeys& updater_keys() {
    static const UpdaterKeys keys = [] {
        std::array<std::uint8_t, 32> seed{};
        // Seed bytes are 1, 8, 15, … (i*7+1), fixed so every run makes the same keys.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        UpdaterKeys k;
        k.signing.ed25519_key = updater::ed25519::PrivateKey::from_seed(seed);
        // Flipping the first byte gives ML-DSA a seed different from the Ed25519 one.
        seed[0] ^= 0xff;
        k.signing.ml_dsa_65_key = updater::ml_dsa_65::PrivateKey::from_seed(seed);
        FUZZ_CHECK(k.signing.ed25519_key && k.signing.ml_dsa_65_key);
        auto ed = [&] { return *updater::ed25519::PublicKey::decode(k.signing.ed25519_key->public_key()); };
        k.hybrid.emplace(updater::VerifyKeys{
            ed(), updater::ml_dsa_65::PublicKey::decode(k.signing.ml_dsa_65_key->public_key())});
        k.ed_only.emplace(updater::VerifyKeys{ed(), nullptr});
        // The ML-DSA public key must have decoded, or the hybrid set would verify with Ed25519
        // alone.
        FUZZ_CHECK(k.hybrid->ml_dsa_65_key != nullptr);
        return k;
    }();
    return keys;
}

}  // namespace orvik::fuzz
