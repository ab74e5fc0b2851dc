// Ed25519 on libcrypto. libcrypto's verification is cofactorless, refuses
// S >= L and compares the encoding of [S]B - [k]A with R; it does not refuse a
// non-canonical key encoding, so keys are checked here once, when loaded.
#include "ed25519.h"
#include "md_context.h"

#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace orvik::updater::ed25519 {
namespace {

// Failures of libcrypto allocation and initialisation end the process here rather than coming back
// as a refused key or signature.
[[noreturn]] void crypto_fault() { std::abort(); }

// The group order L, little-endian.
constexpr std::uint8_t ORDER_L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares S, little-endian, from its most significant byte (index 31) down, and the first
// differing byte decides. For example, s[31] = 0x0f is below L's 0x10 whatever follows.
bool below_order(const std::uint8_t* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] < ORDER_L[i]) return true;
        if (s[i] > ORDER_L[i]) return false;
    }
    return false;  // equal to L
}

// The owners free the BN_CTX and each BIGNUM on every return, including the early false returns in
// decodes_to_point.
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    Bn b(BN_new());
    if (!b) crypto_fault();
    return b;
}

// Declared and never defined; it serves only as the template argument to thread_md_ctx.
struct Ed25519Hashes;
EVP_MD_CTX* thread_ctx() { return thread_md_ctx<Ed25519Hashes>(); }

}  // namespace

// Defined here so the header needs only a forward declaration of EVP_PKEY.
void PkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }

// RFC 8032, 5.1.3: y below p; x^2 = (y^2 - 1) / (d y^2 + 1) has a root; and
// x = 0 only with the sign bit clear.
bool decodes_to_point(std::span<const std::uint8_t, PUBLIC_KEY_BYTES> bytes) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) crypto_fault();
    std::uint8_t be[32];
    // Key bytes are little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The
    // sign bit of x, the top bit of the last key byte, then sits in be[0].
    for (int i = 0; i < 32; ++i) be[i] = bytes[31 - i];
    const bool x0 = (be[0] & 0x80) != 0;
    // Clearing the sign bit leaves y as the remaining 255 bits.
    be[0] &= 0x7f;

    Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x = bn(), e = bn(), vx2 = bn(), one = bn();
    // p = 2^255 - 19.
    bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
              BN_bin2bn(be, 32, y.get()) != nullptr && BN_set_word(one.get(), 1);
    if (!ok) crypto_fault();
    // A y of p or more is a non-canonical encoding and is refused, even though reducing it mod p
    // would give a point.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    // d = -121665 / 121666 mod p
    ok = BN_set_word(d.get(), 121666) && BN_mod_inverse(d.get(), d.get(), p.get(), ctx.get()) != nullptr &&
         BN_mul_word(d.get(), 121665) && BN_mod(d.get(), d.get(), p.get(), ctx.get()) &&
         BN_sub(d.get(), p.get(), d.get());
    // u = y^2 - 1, v = d y^2 + 1
    ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
         BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
         BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    // x = u v^3 (u v^7)^((p-5)/8)
    Bn v3 = bn(), v7 = bn(), uv7 = bn();
    // The exponent e = (p - 5) / 8 is formed by copying p, subtracting 5 and shifting right three
    // bits.
    ok = ok && BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get()) &&
         BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get()) &&
         BN_mod_mul(uv7.get(), u.get(), v7.get(), p.get(), ctx.get()) && BN_copy(e.get(), p.get()) &&
         BN_sub_word(e.get(), 5) && BN_rshift(e.get(), e.get(), 3) &&
         BN_mod_exp(x.get(), uv7.get(), e.get(), p.get(), ctx.get()) &&
         BN_mod_mul(x.get(), x.get(), v3.get(), p.get(), ctx.get()) &&
         BN_mod_mul(x.get(), x.get(), u.get(), p.get(), ctx.get());
    // v x^2 must be u (x is a root) or -u (x * sqrt(-1) is)
    ok = ok && BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get()) &&
         BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get());
    // Any bignum failure in the chains above short-circuits the remaining steps and lands here.
    if (!ok) crypto_fault();
    Bn neg_u = bn();
    if (!BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get())) crypto_fault();
    // Only whether a root exists matters. So in the -u case the candidate is never multiplied by
    // sqrt(-1), and x itself is used only for this test.
    const bool root = BN_cmp(vx2.get(), u.get()) == 0 || BN_cmp(vx2.get(), neg_u.get()) == 0;
    if (!root) return false;
    // Either root is zero exactly when u is zero.
    if (BN_is_zero(u.get()) && x0) return false;
    return true;
}

std::optional<PublicKey> PublicKey::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != PUBLIC_KEY_BYTES) return std::nullopt;
    // Refused before any libcrypto key is built. Since decode is the only way to make a PublicKey,
    // each one holds a point-checked encoding.
    if (!decodes_to_point(std::span<const std::uint8_t, PUBLIC_KEY_BYTES>(bytes.data(), PUBLIC_KEY_BYTES)))
        return std::nullopt;
    PublicKey k;
    // The raw bytes are kept for bytes() and the EVP key for verify.
    std::memcpy(k.bytes_.data(), bytes.data(), PUBLIC_KEY_BYTES);
    k.pkey_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
    if (!k.pkey_) crypto_fault();
    return k;
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    // Length and S < L are checked before libcrypto is called. S is bytes 32 to 63 of the
    // signature, and R is the first 32.
    if (signature.size() != SIGNATURE_BYTES || !below_order(signature.data() + 32)) return false;
    EVP_MD_CTX* ctx = thread_ctx();
    if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey_.get()) != 1) crypto_fault();
    static const std::uint8_t none = 0;
    // An empty message still passes a non-null pointer, paired with length 0.
    const std::uint8_t* m = message.empty() ? &none : message.data();
    const int r = EVP_DigestVerify(ctx, signature.data(), signature.size(), m, message.size());
    // Resetting on every path leaves the shared context holding no key after the call.
    EVP_MD_CTX_reset(ctx);
    return r == 1;
}

std::optional<PrivateKey> PrivateKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != SEED_BYTES) return std::nullopt;
    PrivateKey k;
    // libcrypto derives the key from the seed, and its public half is then read back into public_.
    k.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!k.pkey_) crypto_fault();
    std::size_t len = k.public_.size();
    if (EVP_PKEY_get_raw_public_key(k.pkey_.get(), k.public_.data(), &len) != 1 || len != PUBLIC_KEY_BYTES)
        crypto_fault();
    return k;
}

Signature PrivateKey::sign(std::span<const std::uint8_t> message) const {
    Signature sig{};
    EVP_MD_CTX* ctx = thread_ctx();
    std::size_t len = sig.size();
    // An empty message passes sig.data() as a non-null pointer with length 0.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, message.empty() ? sig.data() : message.data(),
                       message.size()) != 1 ||
        len != sig.size())
        crypto_fault();
    // The same reset as in verify, so the context keeps no private key after signing.
    EVP_MD_CTX_reset(ctx);
    return sig;
}

}  // namespace orvik::updater::ed25519
