// ML-DSA-65 with hostile keys and signatures. The first byte picks the form:
// the input as a whole signature; changes to a genuine signature; changes to
// the genuine key. Only the genuine pair verifies.
#include "fuzz_check.h"

#include "ml_dsa_65.h"

#include <array>
#include <vector>

using namespace orvik::updater::ml_dsa_65;

namespace {
constexpr std::string_view MESSAGE = "orvik-update/ed25519+ml-dsa-65/hybrid/v1{}";

struct Genuine {
    std::unique_ptr<PrivateKey> key;
    std::unique_ptr<PublicKey> pub;
    Signature sig{};
};

const Genuine& genuine() {
    static const Genuine g = [] {
        std::array<std::uint8_t, SEED_BYTES> seed{};
        seed.fill(0x5a);
        Genuine out;
        out.key = PrivateKey::from_seed(seed);
        FUZZ_CHECK(out.key != nullptr);
        out.pub = PublicKey::decode(out.key->public_key());
        FUZZ_CHECK(out.pub != nullptr);
        out.sig = out.key->sign({reinterpret_cast<const std::uint8_t*>(MESSAGE.data()), MESSAGE.size()});
        return out;
    }();
    return g;
}

std::span<const std::uint8_t> message() {
    return {reinterpret_cast<const std::uint8_t*>(MESSAGE.data()), MESSAGE.size()};
}

// Each 3 bytes of the patch: a 16-bit position and a byte to mix in there.
template <std::size_t N>
bool apply_patch(std::array<std::uint8_t, N>& bytes, std::span<const std::uint8_t> patch) {
    bool changed = false;
    for (std::size_t i = 0; i + 3 <= patch.size(); i += 3) {
        const std::size_t at = ((std::size_t{patch[i]} << 8) | patch[i + 1]) % N;
        if (patch[i + 2] == 0) continue;
        bytes[at] ^= patch[i + 2];
        changed = true;
    }
    return changed;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Genuine& g = genuine();
    static const bool checked = [&] {
        FUZZ_CHECK(g.pub->verify(message(), g.sig));
        return true;
    }();
    (void)checked;
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const bool ok = g.pub->verify(message(), rest);
            if (ok)
                FUZZ_CHECK(rest.size() == SIGNATURE_BYTES &&
                           std::equal(rest.begin(), rest.end(), g.sig.begin()));
            break;
        }
        case 1: {
            Signature sig = g.sig;
            const bool changed = apply_patch(sig, rest);
            // A signature has one encoding: a changed one is no signature at all.
            if (changed && sig != g.sig) FUZZ_CHECK(!g.pub->verify(message(), sig));
            break;
        }
        default: {
            PublicKeyBytes bytes = g.key->public_key();
            const bool changed = apply_patch(bytes, rest);
            const std::unique_ptr<PublicKey> hostile = PublicKey::decode(bytes);
            FUZZ_CHECK(hostile != nullptr);
            const bool ok = hostile->verify(message(), g.sig);
            if (changed && bytes != g.key->public_key()) FUZZ_CHECK(!ok);
            break;
        }
    }
    return 0;
}
