// Strict DER of the key structures, and the key variables that carry them as
// base64: each reader's views lie inside its input and have their fixed sizes.
#include "updater_keys.h"

#include "der.h"

#include <orvik/common/base64.h>

using namespace orvik::updater;

namespace {
// True when part's byte range lies within whole's; comparison is by address, so a reader passes
// only if its views point into the input, not into a copy.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
}  // namespace

// Each DER reader gets the same bytes; one that accepts must return views lying inside the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der_bytes(data, size);
    // Public keys for both algorithms must come back at exactly the algorithm's key size.
    if (auto k = der::read_subject_public_key_info(der_bytes, der::OID_ED25519, ed25519::PUBLIC_KEY_BYTES)) {
        FUZZ_CHECK(k->size() == ed25519::PUBLIC_KEY_BYTES && inside(*k, der_bytes));
    }
    if (auto k =
            der::read_subject_public_key_info(der_bytes, der::OID_ML_DSA_65, ml_dsa_65::PUBLIC_KEY_BYTES)) {
        FUZZ_CHECK(k->size() == ml_dsa_65::PUBLIC_KEY_BYTES && inside(*k, der_bytes));
    }
    // Only placement is checked here, not sizes: the private key, and the public key when present.
    if (auto k = der::read_private_key_info(der_bytes, der::OID_ED25519)) {
        FUZZ_CHECK(inside(k->private_key, der_bytes));
        if (k->public_key) FUZZ_CHECK(inside(*k->public_key, der_bytes));
    }
    // The Ed25519 reader also fixes sizes: a SEED_BYTES seed and, if present, a PUBLIC_KEY_BYTES
    // public key.
    if (auto k = der::read_ed25519_private_key(der_bytes)) {
        FUZZ_CHECK(k->seed.size() == ed25519::SEED_BYTES && inside(k->seed, der_bytes));
        if (k->public_key) FUZZ_CHECK(k->public_key->size() == ed25519::PUBLIC_KEY_BYTES);
    }
    if (auto seed = der::read_ml_dsa_65_seed(der_bytes)) {
        FUZZ_CHECK(seed->size() == ml_dsa_65::SEED_BYTES && inside(*seed, der_bytes));
    }

    // The same bytes as key variables and key files, base64 encoded and raw.
    const std::string encoded = orvik::base64::encode(der_bytes);
    // The loaders and key_file_der get the bytes both raw and base64 encoded; their results are
    // ignored, and they only have to finish without fault.
    const std::string_view raw = orvik::fuzz::as_text(data, size);
    (void)load_verify_keys_from(encoded, std::nullopt);
    (void)load_verify_keys_from(raw, std::nullopt);
    (void)key_file_der(raw);
    (void)key_file_der(encoded);
    // Built once: a fixed prefix followed by the fixed Ed25519 public key bytes, base64 encoded.
    static const std::string good_ed = [] {
        // SubjectPublicKeyInfo of the fixed Ed25519 key.
        const auto& pub = orvik::fuzz::updater_keys().signing.ed25519_key->public_key();
        std::vector<std::uint8_t> spki = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
        spki.insert(spki.end(), pub.begin(), pub.end());
        return orvik::base64::encode(spki);
    }();
    // Checked once per process that the well-formed key loads; afterwards it is loaded paired with
    // the fuzzed encoded bytes as second key.
    static const bool checked = [] {
        FUZZ_CHECK(load_verify_keys_from(good_ed, std::nullopt).ok());
        return true;
    }();
    (void)checked;
    (void)load_verify_keys_from(good_ed, encoded);
    return 0;
}
