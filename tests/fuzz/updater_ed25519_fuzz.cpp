// Ed25519 with hostile keys and signatures: any 32 key bytes and 64 signature
// bytes verify without fault; a genuine signature verifies, and any change to
// it or to the message does not.
#include "fuzz_check.h"

#include "ed25519.h"

using namespace orvik::updater::ed25519;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < PUBLIC_KEY_BYTES + SIGNATURE_BYTES + 2) return 0;
    const std::span<const std::uint8_t> key(data, PUBLIC_KEY_BYTES);
    const std::span<const std::uint8_t> sig(data + PUBLIC_KEY_BYTES, SIGNATURE_BYTES);
    const std::uint8_t flip_at = data[PUBLIC_KEY_BYTES + SIGNATURE_BYTES];
    const std::span<const std::uint8_t> msg(data + PUBLIC_KEY_BYTES + SIGNATURE_BYTES + 1,
                                            size - PUBLIC_KEY_BYTES - SIGNATURE_BYTES - 1);

    const std::optional<PublicKey> hostile = PublicKey::decode(key);
    FUZZ_CHECK(hostile.has_value() == decodes_to_point(std::span<const std::uint8_t, PUBLIC_KEY_BYTES>(key)));
    if (hostile) {
        (void)hostile->verify(msg, sig);
        (void)hostile->verify(msg, sig.first(SIGNATURE_BYTES - 1));
    }
    FUZZ_CHECK(!PublicKey::decode(std::span<const std::uint8_t>(data, PUBLIC_KEY_BYTES - 1)));

    // The key bytes as a seed: its own signature verifies, a changed one not.
    const std::optional<PrivateKey> signer = PrivateKey::from_seed(key);
    FUZZ_CHECK(signer.has_value());
    const std::optional<PublicKey> pub = PublicKey::decode(signer->public_key());
    FUZZ_CHECK(pub.has_value());
    Signature good = signer->sign(msg);
    FUZZ_CHECK(pub->verify(msg, good));
    Signature bad = good;
    bad[flip_at % SIGNATURE_BYTES] ^= static_cast<std::uint8_t>(1u << (flip_at / SIGNATURE_BYTES % 8));
    FUZZ_CHECK(!pub->verify(msg, bad));
    std::vector<std::uint8_t> other(msg.begin(), msg.end());
    other[flip_at % other.size()] ^= 0x01;
    FUZZ_CHECK(!pub->verify(other, good));
    if (!std::equal(sig.begin(), sig.end(), good.begin())) FUZZ_CHECK(!pub->verify(msg, sig));
    return 0;
}
