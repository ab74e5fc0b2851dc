// Timings of the updater's signature checks: ML-DSA-65 key load and
// verification, Ed25519 verification, and the allocations one verification
// makes. Prints one "name value unit" line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include <orvik/common/base64.h>

#include "der.h"
#include "ed25519.h"
#include "manifest.h"
#include "ml_dsa_65.h"
#include "signature.h"
#include "signing.h"

using namespace orvik::updater;
using Clock = std::chrono::steady_clock;

namespace {

// Atomic; both operator new and the libcrypto hooks add to it, and frees never subtract.
std::atomic<long> g_allocations{0};

// The two trailing arguments are ignored. realloc counts as an allocation as well.
void* counting_malloc(std::size_t n, const char*, int) {
    ++g_allocations;
    return std::malloc(n);
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
    ++g_allocations;
    return std::realloc(p, n);
}
void counting_free(void* p, const char*, int) { std::free(p); }

// Best of five rounds of at least round_seconds each: the figure least
// disturbed by other work on the machine.
template <class F>
double per_op_us(F&& f, double round_seconds = 0.2) {
    // The warm-up call lies outside the timed rounds.
    f();  // warm-up
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        long iters = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            // Calls run in batches of 8 between clock reads. For example, 0.2 s over 4000 calls
            // gives 0.2 * 1e6 / 4000 = 50 us.
            for (int i = 0; i < 8; ++i) f();
            iters += 8;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < round_seconds);
        best = std::min(best, elapsed * 1e6 / static_cast<double>(iters));
    }
    return best;
}

// The first call is not counted, so one-time setup is left out. The figure is only the allocations
// made by the second call.
template <class F>
long allocations_of(F&& f) {
    f();
    const long before = g_allocations.load();
    f();
    return g_allocations.load() - before;
}

void report(const char* name, double value, const char* unit) {
    std::printf("%-40s %12.2f %s\n", name, value, unit);
}

}  // namespace

// Replaces the global operator new for the whole program. A zero-byte request asks malloc for 1
// byte, so a distinct non-null pointer comes back.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes pair with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    // Set before any libcrypto work; if it fails, the counts leave libcrypto out.
    if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) != 1)
        std::fprintf(stderr, "note: libcrypto allocations are not counted\n");

    // The seed is fixed at 0 to 31, so every run uses the same keys.
    std::vector<std::uint8_t> seed(32);
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
    const auto sk = ml_dsa_65::PrivateKey::from_seed(seed);
    // A fixed DER header followed by the raw public key, so key_load times DER parsing plus key
    // decoding.
    std::vector<std::uint8_t> spki = {0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                      0x01, 0x65, 0x03, 0x04, 0x03, 0x12, 0x03, 0x82, 0x07, 0xa1, 0x00};
    spki.insert(spki.end(), sk->public_key().begin(), sk->public_key().end());

    const std::vector<std::uint8_t> small = {'a', 'b', 'c'};
    // 2 << 20 = 2097152 bytes; each byte is i * 31 + 7 cut to 8 bits.
    std::vector<std::uint8_t> large(2 << 20);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto sig_small = sk->sign(small);
    const auto sig_large = sk->sign(large);
    const auto pk = ml_dsa_65::PublicKey::decode(sk->public_key());
    // Checks that both signatures verify before any timing, so a broken key can't produce fast but
    // meaningless figures.
    if (!pk->verify(small, sig_small) || !pk->verify(large, sig_large)) {
        std::fprintf(stderr, "self-check failed\n");
        return 1;
    }

    // volatile keeps each result stored, so the measured calls aren't dropped as unused.
    volatile bool sink = false;
    report("ml_dsa_65.key_load (SPKI to key)", per_op_us([&] {
               auto raw =
                   der::read_subject_public_key_info(spki, der::OID_ML_DSA_65, ml_dsa_65::PUBLIC_KEY_BYTES);
               auto k = ml_dsa_65::PublicKey::decode(*raw);
               sink = k != nullptr;
           }),
           "us");
    report("ml_dsa_65.verify (3 B message)", per_op_us([&] { sink = pk->verify(small, sig_small); }), "us");
    report("ml_dsa_65.verify (2 MiB message)", per_op_us([&] { sink = pk->verify(large, sig_large); }), "us");
    report("ml_dsa_65.load_and_verify (3 B)", per_op_us([&] {
               auto k = ml_dsa_65::PublicKey::decode(sk->public_key());
               sink = k->verify(small, sig_small);
           }),
           "us");
    report("ml_dsa_65.keygen (from seed)",
           per_op_us([&] { sink = ml_dsa_65::PrivateKey::from_seed(seed) != nullptr; }), "us");
    report("ml_dsa_65.sign (3 B message)", per_op_us([&] { sink = sk->sign(small)[0] != 0; }), "us");

    const auto ed_sk = ed25519::PrivateKey::from_seed(seed);
    const auto ed_pk = ed25519::PublicKey::decode(ed_sk->public_key());
    const auto ed_small = ed_sk->sign(small);
    const auto ed_large = ed_sk->sign(large);
    report("ed25519.key_load (decode and point check)",
           per_op_us([&] { sink = ed25519::PublicKey::decode(ed_sk->public_key()).has_value(); }), "us");
    report("ed25519.verify (3 B message)", per_op_us([&] { sink = ed_pk->verify(small, ed_small); }), "us");
    report("ed25519.verify (2 MiB message)", per_op_us([&] { sink = ed_pk->verify(large, ed_large); }), "us");

    // The whole authentication of a manifest of about 2 MiB (the size limit of
    // stage), hybrid: JSON reading, message buffer, both signatures.
    {
        Manifest m{std::string(MANIFEST_SCHEMA), "1.2.3", "stable", false, std::string(64, 'a'), {}};
        // Loops until there are 4600 entries, each with two chunks; the printed size shows the
        // result.
        for (int i = 0; m.files.size() < 4600; ++i) {
            FileEntry f{"lib/module-" + std::to_string(i) + ".so", 3000000, std::string(64, 'b'), false, {}};
            for (int c = 0; c < 2; ++c) f.chunks.push_back({std::string(64, 'c'), 1500000});
            m.files.push_back(std::move(f));
        }
        const std::string manifest = write_manifest_json(m).value();
        SigningKeys sk_pair;
        sk_pair.ed25519_key = ed25519::PrivateKey::from_seed(seed);
        sk_pair.ml_dsa_65_key = ml_dsa_65::PrivateKey::from_seed(seed);
        const std::string envelope = write_signature_envelope(sign_manifest(manifest, sk_pair)).value();
        VerifyKeys keys{*ed25519::PublicKey::decode(sk_pair.ed25519_key->public_key()),
                        ml_dsa_65::PublicKey::decode(sk_pair.ml_dsa_65_key->public_key())};
        // The envelope must verify once before timing starts.
        if (!verify_manifest_signature(manifest, envelope, keys).ok()) {
            std::fprintf(stderr, "self-check failed\n");
            return 1;
        }
        std::printf("%-40s %12.2f MiB\n", "manifest size", static_cast<double>(manifest.size()) / (1 << 20));
        report("verify_manifest_signature (hybrid)",
               per_op_us([&] { sink = verify_manifest_signature(manifest, envelope, keys).ok(); }), "us");
    }

    // Counted after all timing, so the counting doesn't disturb any timed round.
    report("allocations per ml_dsa_65.verify",
           static_cast<double>(allocations_of([&] { sink = pk->verify(small, sig_small); })), "");
    report("allocations per ed25519.verify",
           static_cast<double>(allocations_of([&] { sink = ed_pk->verify(small, ed_small); })), "");
    (void)sink;
    return 0;
}
