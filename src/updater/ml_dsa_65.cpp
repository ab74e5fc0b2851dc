// ML-DSA-65 after FIPS 204. Coefficients are kept canonical in [0, q) and
// products reduced with 64-bit arithmetic, so nothing ever overflows a signed
// type; SHAKE128 and SHAKE256 come from libcrypto.
#include "ml_dsa_65.h"
#include "md_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/evp.h>

#include <orvik/common/wipe.h>

// The transforms and products are plain loops over 256 coefficients; built
// once more for AVX2 (chosen at load time where the processor has it), the
// compiler turns them into vector code.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ORVIK_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define ORVIK_VECTOR_CLONES
#endif

namespace orvik::updater::ml_dsa_65 {
namespace {

constexpr std::uint32_t Q = 8380417;
constexpr std::size_t N = 256;
constexpr std::size_t K = 6;
constexpr std::size_t L = 5;
constexpr std::uint32_t ETA = 4;
constexpr std::uint32_t TAU = 49;
constexpr unsigned D = 13;
constexpr std::uint32_t GAMMA1 = 1u << 19;
constexpr std::uint32_t GAMMA2 = (Q - 1) / 32;
constexpr std::uint32_t BETA = TAU * ETA;
constexpr std::size_t OMEGA = 55;
constexpr std::size_t CTILDE_BYTES = 48;     // lambda / 4
constexpr std::size_t T1_POLY_BYTES = 320;   // 10 bits per coefficient
constexpr std::size_t ETA_POLY_BYTES = 128;  // 4 bits
constexpr std::size_t T0_POLY_BYTES = 416;   // 13 bits
constexpr std::size_t Z_POLY_BYTES = 640;    // 20 bits
constexpr std::size_t W1_POLY_BYTES = 128;   // 4 bits
constexpr std::size_t TR_BYTES = 64;

static_assert(PUBLIC_KEY_BYTES == 32 + K * T1_POLY_BYTES);
static_assert(SECRET_KEY_BYTES == 32 + 32 + TR_BYTES + (K + L) * ETA_POLY_BYTES + K * T0_POLY_BYTES);
static_assert(SIGNATURE_BYTES == CTILDE_BYTES + L * Z_POLY_BYTES + OMEGA + K);

// ---- constant tables, computed and checked at compile time ------------------

constexpr std::uint32_t pow_mod(std::uint64_t base, std::uint64_t e) {
    std::uint64_t r = 1;
    base %= Q;
    while (e != 0) {
        if (e & 1) r = r * base % Q;
        base = base * base % Q;
        e >>= 1;
    }
    return static_cast<std::uint32_t>(r);
}

constexpr unsigned bit_reverse8(unsigned k) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
    return r;
}

constexpr std::uint32_t ZETA = 1753;  // a primitive 512th root of unity modulo q
static_assert(pow_mod(ZETA, 256) == Q - 1 && pow_mod(ZETA, 512) == 1);

constexpr std::array<std::uint32_t, N> make_zetas() {
    std::array<std::uint32_t, N> z{};
    for (unsigned k = 0; k < N; ++k) z[k] = pow_mod(ZETA, bit_reverse8(k));
    return z;
}
constexpr std::array<std::uint32_t, N> ZETAS = make_zetas();
// First entries of the table in FIPS 204, Appendix B.
static_assert(ZETAS[0] == 1 && ZETAS[1] == 4808194 && ZETAS[2] == 3765607 && ZETAS[3] == 3761513);

constexpr std::uint32_t N_INV = 8347681;  // 256^-1 mod q
static_assert(static_cast<std::uint64_t>(N_INV) * N % Q == 1);

// Montgomery arithmetic with R = 2^32: -q^-1 mod R, found by Newton's method.
constexpr std::uint32_t neg_q_inverse() {
    std::uint32_t x = Q;  // correct to 3 bits, since q is odd
    for (int i = 0; i < 5; ++i) x *= 2u - Q * x;
    return 0u - x;
}
constexpr std::uint32_t QINV_NEG = neg_q_inverse();
static_assert(static_cast<std::uint32_t>(Q * QINV_NEG) == 0xffffffffu);  // q * (-q^-1) = -1 mod 2^32
constexpr std::uint32_t R_MOD_Q = static_cast<std::uint32_t>((static_cast<std::uint64_t>(1) << 32) % Q);

// ZETAS times R, so that one Montgomery reduction of a product with them is
// an exact product.
constexpr std::array<std::uint32_t, N> make_zetas_mont() {
    std::array<std::uint32_t, N> z{};
    for (unsigned k = 0; k < N; ++k)
        z[k] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ZETAS[k]) * R_MOD_Q % Q);
    return z;
}
constexpr std::array<std::uint32_t, N> ZETAS_MONT = make_zetas_mont();
constexpr std::uint32_t N_INV_MONT =
    static_cast<std::uint32_t>(static_cast<std::uint64_t>(N_INV) * R_MOD_Q % Q);

// ---- field and polynomial arithmetic ---------------------------------------

using Poly = std::array<std::uint32_t, N>;

// x + q when x, read as a signed number, is negative. Branch-free: the
// operands are random, so a branch would be mispredicted half the time.
inline std::uint32_t fold_negative(std::uint32_t x) {
    return x + (static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31) & Q);
}
inline std::uint32_t add(std::uint32_t a, std::uint32_t b) { return fold_negative(a + b - Q); }
inline std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return fold_negative(a - b); }
// t * R^-1 mod q in [0, q), for t below q * 2^32.
inline std::uint32_t mont_reduce(std::uint64_t t) {
    const std::uint32_t m = static_cast<std::uint32_t>(t) * QINV_NEG;
    const std::uint32_t u = static_cast<std::uint32_t>((t + static_cast<std::uint64_t>(m) * Q) >> 32);
    return fold_negative(u - Q);
}
// a * b for b in Montgomery form (times R).
inline std::uint32_t mul_mont(std::uint32_t a, std::uint32_t b_mont) {
    return mont_reduce(static_cast<std::uint64_t>(a) * b_mont);
}
constexpr std::uint32_t R2_MOD_Q =
    static_cast<std::uint32_t>(static_cast<std::uint64_t>(R_MOD_Q) * R_MOD_Q % Q);
// a * R mod q: one Montgomery reduction of a * R^2.
inline std::uint32_t to_mont(std::uint32_t a) { return mul_mont(a, R2_MOD_Q); }

// Canonical representative of a signed value in (-q, q).
inline std::uint32_t from_signed(std::int32_t v) {
    return v < 0 ? static_cast<std::uint32_t>(v + static_cast<std::int32_t>(Q))
                 : static_cast<std::uint32_t>(v);
}
// The value mod+- q as a signed number.
inline std::int32_t centered(std::uint32_t v) {
    return v > (Q - 1) / 2 ? static_cast<std::int32_t>(v) - static_cast<std::int32_t>(Q)
                           : static_cast<std::int32_t>(v);
}
inline std::uint32_t abs_centered(std::uint32_t v) { return v > (Q - 1) / 2 ? Q - v : v; }

// The transforms work on signed values with lazy reduction (each butterfly
// needs one Montgomery reduction and nothing else) and give canonical values
// back. QINV = q^-1 mod 2^32.
constexpr std::uint32_t QINV = 0u - QINV_NEG;
static_assert(static_cast<std::uint32_t>(Q * QINV) == 1u);
// 256 q still fits an int32: the bound reached by the inverse transform.
static_assert(256ll * Q < 2147483647ll);

// a * R^-1 mod q in (-q, q), for |a| below 2^31 q.
inline std::int32_t mont_reduce_signed(std::int64_t a) {
    const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * QINV);
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * Q) >> 32);
}

constexpr std::int32_t centered_const(std::uint32_t v) {
    return v > (Q - 1) / 2 ? static_cast<std::int32_t>(v) - static_cast<std::int32_t>(Q)
                           : static_cast<std::int32_t>(v);
}
constexpr std::array<std::int32_t, N> make_signed_zetas() {
    std::array<std::int32_t, N> z{};
    for (unsigned k = 0; k < N; ++k) z[k] = centered_const(ZETAS_MONT[k]);
    return z;
}
constexpr std::array<std::int32_t, N> ZETAS_MONT_SIGNED = make_signed_zetas();
constexpr std::int32_t N_INV_MONT_SIGNED = centered_const(N_INV_MONT);

inline std::uint32_t canonical(std::int32_t v) {
    const std::int32_t r = v % static_cast<std::int32_t>(Q);
    return static_cast<std::uint32_t>(r + (r >> 31 & static_cast<std::int32_t>(Q)));
}

// One layer of each transform, with the butterfly distance known at compile
// time so that every layer gets straight-line or vector code.
template <std::size_t LEN>
inline void ntt_layer(std::array<std::int32_t, N>& v) {
    constexpr std::size_t first = N / (2 * LEN);  // index of this layer's first zeta
    for (std::size_t b = 0; b < N / (2 * LEN); ++b) {
        const std::int64_t z = ZETAS_MONT_SIGNED[first + b];
        std::int32_t* lo = v.data() + 2 * LEN * b;
        std::int32_t* hi = lo + LEN;
        for (std::size_t j = 0; j < LEN; ++j) {
            const std::int32_t t = mont_reduce_signed(z * hi[j]);
            hi[j] = lo[j] - t;
            lo[j] = lo[j] + t;
        }
    }
}

template <std::size_t LEN>
inline void intt_layer(std::array<std::int32_t, N>& v) {
    constexpr std::size_t last = N / LEN - 1;  // this layer's zetas are taken downwards from here
    for (std::size_t b = 0; b < N / (2 * LEN); ++b) {
        const std::int64_t z = -ZETAS_MONT_SIGNED[last - b];
        std::int32_t* lo = v.data() + 2 * LEN * b;
        std::int32_t* hi = lo + LEN;
        for (std::size_t j = 0; j < LEN; ++j) {
            const std::int32_t t = lo[j];
            lo[j] = t + hi[j];
            hi[j] = mont_reduce_signed(z * (t - hi[j]));
        }
    }
}

ORVIK_VECTOR_CLONES void ntt(Poly& w) {
    std::array<std::int32_t, N> v;
    for (std::size_t i = 0; i < N; ++i) v[i] = static_cast<std::int32_t>(w[i]);
    // |v| grows by at most q per layer: below 9q at the end.
    ntt_layer<128>(v);
    ntt_layer<64>(v);
    ntt_layer<32>(v);
    ntt_layer<16>(v);
    ntt_layer<8>(v);
    ntt_layer<4>(v);
    ntt_layer<2>(v);
    ntt_layer<1>(v);
    for (std::size_t i = 0; i < N; ++i) w[i] = canonical(v[i]);
}

ORVIK_VECTOR_CLONES void intt(Poly& w) {
    std::array<std::int32_t, N> v;
    for (std::size_t i = 0; i < N; ++i) v[i] = static_cast<std::int32_t>(w[i]);
    // |v| at most doubles per layer: below 256 q at the end.
    intt_layer<1>(v);
    intt_layer<2>(v);
    intt_layer<4>(v);
    intt_layer<8>(v);
    intt_layer<16>(v);
    intt_layer<32>(v);
    intt_layer<64>(v);
    intt_layer<128>(v);
    for (std::size_t i = 0; i < N; ++i)
        w[i] = canonical(mont_reduce_signed(static_cast<std::int64_t>(N_INV_MONT_SIGNED) * v[i]));
}

// Key material in the NTT domain is stored in Montgomery form, so that the
// products with it below come out exact.
ORVIK_VECTOR_CLONES void to_mont(Poly& p) {
    for (auto& c : p) c = to_mont(c);
}

// out = a * b, with b in Montgomery form.
ORVIK_VECTOR_CLONES void pointwise(Poly& out, const Poly& a, const Poly& b_mont) {
    for (std::size_t i = 0; i < N; ++i) out[i] = mul_mont(a[i], b_mont[i]);
}

// out = sum over j of a[j] * b[j] (NTT domain), a in Montgomery form, reduced
// once at the end: the sum of M products below q^2 stays below q * 2^32.
template <std::size_t M>
ORVIK_VECTOR_CLONES void inner_product(Poly& out, const std::array<Poly, M>& a_mont,
                                       const std::array<Poly, M>& b) {
    static_assert(M * static_cast<unsigned __int128>(Q - 1) * (Q - 1) <
                  (static_cast<unsigned __int128>(Q) << 32));
    for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t acc = 0;
        for (std::size_t j = 0; j < M; ++j) acc += static_cast<std::uint64_t>(a_mont[j][i]) * b[j][i];
        out[i] = mont_reduce(acc);
    }
}

// ---- rounding ----------------------------------------------------------------

struct Decomposed {
    std::uint32_t r1;
    std::int32_t r0;
};
inline Decomposed decompose(std::uint32_t r) {
    std::int32_t r0 = static_cast<std::int32_t>(r % (2 * GAMMA2));
    if (r0 > static_cast<std::int32_t>(GAMMA2)) r0 -= static_cast<std::int32_t>(2 * GAMMA2);
    const std::int64_t diff = static_cast<std::int64_t>(r) - r0;
    if (diff == static_cast<std::int64_t>(Q) - 1) return {0, r0 - 1};
    return {static_cast<std::uint32_t>(diff / (2 * GAMMA2)), r0};
}
// HighBits without the case split: r1 = floor((r + gamma2 - 1) / (2 gamma2)),
// and the one value 16 (r - r0 = q - 1) wraps to 0.
inline std::uint32_t high_bits(std::uint32_t r) { return ((r + GAMMA2 - 1) / (2 * GAMMA2)) & 15u; }
static_assert((Q - 1) / (2 * GAMMA2) == 16);

ORVIK_VECTOR_CLONES void high_bits_all(Poly& out, const Poly& w) {
    for (std::size_t i = 0; i < N; ++i) out[i] = high_bits(w[i]);
}
inline std::uint32_t use_hint(bool h, std::uint32_t r) {
    constexpr std::uint32_t m = (Q - 1) / (2 * GAMMA2);
    const Decomposed d = decompose(r);
    if (!h) return d.r1;
    return d.r0 > 0 ? (d.r1 + 1) % m : (d.r1 + m - 1) % m;
}

// ---- bit packing (little-endian bit order) -----------------------------------

void pack(const std::uint32_t* values, std::size_t count, unsigned bits, std::uint8_t* out) {
    std::uint64_t acc = 0;
    unsigned have = 0;
    for (std::size_t i = 0; i < count; ++i) {
        acc |= static_cast<std::uint64_t>(values[i]) << have;
        have += bits;
        while (have >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            have -= 8;
        }
    }
}

void unpack(const std::uint8_t* in, std::size_t count, unsigned bits, std::uint32_t* values) {
    std::uint64_t acc = 0;
    unsigned have = 0;
    const std::uint64_t mask = (1ull << bits) - 1;
    for (std::size_t i = 0; i < count; ++i) {
        while (have < bits) {
            acc |= static_cast<std::uint64_t>(*in++) << have;
            have += 8;
        }
        values[i] = static_cast<std::uint32_t>(acc & mask);
        acc >>= bits;
        have -= bits;
    }
}

// Packs b - centered(c) for every coefficient (BitPack with a = b - 1 or a = b).
void pack_offset(const Poly& p, std::uint32_t b, unsigned bits, std::uint8_t* out) {
    std::array<std::uint32_t, N> v;
    for (std::size_t i = 0; i < N; ++i)
        v[i] = static_cast<std::uint32_t>(static_cast<std::int32_t>(b) - centered(p[i]));
    pack(v.data(), N, bits, out);
    secure_wipe(v.data(), sizeof v);
}

// ---- SHAKE -------------------------------------------------------------------

[[noreturn]] void crypto_fault() { std::abort(); }

const EVP_MD* shake128_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    if (md == nullptr) crypto_fault();
    return md;
}
const EVP_MD* shake256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    if (md == nullptr) crypto_fault();
    return md;
}

struct MlDsaHashes;
EVP_MD_CTX* thread_ctx() { return thread_md_ctx<MlDsaHashes>(); }

class Shake {
public:
    explicit Shake(const EVP_MD* md) : ctx_(thread_ctx()) {
        if (EVP_DigestInit_ex(ctx_, md, nullptr) != 1) crypto_fault();
    }
    Shake& absorb(const void* data, std::size_t n) {
        if (n != 0 && EVP_DigestUpdate(ctx_, data, n) != 1) crypto_fault();
        return *this;
    }
    Shake& absorb(std::span<const std::uint8_t> s) { return absorb(s.data(), s.size()); }
    void finish(std::uint8_t* out, std::size_t n) {
        if (EVP_DigestFinalXOF(ctx_, out, n) != 1) crypto_fault();
    }

private:
    EVP_MD_CTX* ctx_;
};

// Rejection sampling over an XOF stream. libcrypto 3.0 squeezes only once,
// so the stream is produced at a length that almost always suffices, and in
// the rare case that it does not, produced again at twice the length (an XOF's
// shorter output is a prefix of its longer one, so the result is the same).
template <std::size_t INITIAL, class Fill>
void sample_stream(const EVP_MD* md, std::span<const std::uint8_t> seed, Fill&& fill) {
    std::array<std::uint8_t, INITIAL> first;
    Shake(md).absorb(seed).finish(first.data(), first.size());
    if (fill(std::span<const std::uint8_t>(first))) return;
    std::size_t len = INITIAL * 2;
    for (;;) {
        std::vector<std::uint8_t> more(len);
        Shake(md).absorb(seed).finish(more.data(), more.size());
        if (fill(std::span<const std::uint8_t>(more))) return;
        len *= 2;
    }
}

// ---- sampling ------------------------------------------------------------------

// RejNTTPoly: coefficients below q from three bytes each (top bit cleared).
void rej_ntt_poly(Poly& a, const std::array<std::uint8_t, 34>& seed) {
    sample_stream<168 * 5>(shake128_md(), seed, [&](std::span<const std::uint8_t> s) {
        std::size_t j = 0;
        for (std::size_t pos = 0; pos + 3 <= s.size() && j < N; pos += 3) {
            const std::uint32_t z = s[pos] | (static_cast<std::uint32_t>(s[pos + 1]) << 8) |
                                    (static_cast<std::uint32_t>(s[pos + 2] & 0x7f) << 16);
            if (z < Q) a[j++] = z;
        }
        return j == N;
    });
}

// RejBoundedPoly with eta = 4: half-bytes below 9 give 4 - b.
void rej_bounded_poly(Poly& a, const std::array<std::uint8_t, 66>& seed) {
    sample_stream<136 * 2>(shake256_md(), seed, [&](std::span<const std::uint8_t> s) {
        std::size_t j = 0;
        for (std::size_t pos = 0; pos < s.size() && j < N; ++pos) {
            const std::uint32_t z0 = s[pos] & 15u, z1 = s[pos] >> 4;
            if (z0 < 9) a[j++] = sub(ETA, z0);
            if (z1 < 9 && j < N) a[j++] = sub(ETA, z1);
        }
        return j == N;
    });
}

using PolyMatrix = std::array<std::array<Poly, L>, K>;
using VecL = std::array<Poly, L>;
using VecK = std::array<Poly, K>;

void expand_a(PolyMatrix& a, std::span<const std::uint8_t, 32> rho) {
    std::array<std::uint8_t, 34> seed;
    std::memcpy(seed.data(), rho.data(), 32);
    for (std::size_t r = 0; r < K; ++r) {
        for (std::size_t s = 0; s < L; ++s) {
            seed[32] = static_cast<std::uint8_t>(s);
            seed[33] = static_cast<std::uint8_t>(r);
            rej_ntt_poly(a[r][s], seed);
            to_mont(a[r][s]);
        }
    }
}

void expand_s(VecL& s1, VecK& s2, std::span<const std::uint8_t, 64> rho_prime) {
    std::array<std::uint8_t, 66> seed;
    std::memcpy(seed.data(), rho_prime.data(), 64);
    for (std::size_t r = 0; r < L + K; ++r) {
        seed[64] = static_cast<std::uint8_t>(r);
        seed[65] = static_cast<std::uint8_t>(r >> 8);
        rej_bounded_poly(r < L ? s1[r] : s2[r - L], seed);
    }
    secure_wipe(seed.data(), seed.size());
}

void expand_mask(VecL& y, std::span<const std::uint8_t, 64> rho2, std::uint32_t kappa) {
    std::array<std::uint8_t, 66> seed;
    std::memcpy(seed.data(), rho2.data(), 64);
    std::array<std::uint8_t, Z_POLY_BYTES> buf;
    std::array<std::uint32_t, N> raw;
    for (std::size_t r = 0; r < L; ++r) {
        const std::uint32_t n = kappa + static_cast<std::uint32_t>(r);
        seed[64] = static_cast<std::uint8_t>(n);
        seed[65] = static_cast<std::uint8_t>(n >> 8);
        Shake(shake256_md()).absorb(seed).finish(buf.data(), buf.size());
        unpack(buf.data(), N, 20, raw.data());
        for (std::size_t i = 0; i < N; ++i)
            y[r][i] = from_signed(static_cast<std::int32_t>(GAMMA1) - static_cast<std::int32_t>(raw[i]));
    }
    secure_wipe(seed.data(), seed.size());
    secure_wipe(buf.data(), buf.size());
    secure_wipe(raw.data(), sizeof raw);
}

// SampleInBall: tau coefficients of +-1 placed by a Fisher-Yates walk.
void sample_in_ball(Poly& c, std::span<const std::uint8_t> c_tilde) {
    sample_stream<136>(shake256_md(), c_tilde, [&](std::span<const std::uint8_t> s) {
        c.fill(0);
        std::uint64_t signs = 0;
        for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(s[i]) << (8 * i);
        std::size_t pos = 8;
        for (std::size_t i = N - TAU; i < N; ++i) {
            std::size_t j;
            do {
                if (pos >= s.size()) return false;
                j = s[pos++];
            } while (j > i);
            c[i] = c[j];
            c[j] = (signs & 1) ? Q - 1 : 1;
            signs >>= 1;
        }
        return true;
    });
}

// ---- encodings -------------------------------------------------------------------

// w1Encode of one polynomial: two 4-bit values per byte.
ORVIK_VECTOR_CLONES void w1_pack(std::uint8_t* out, const Poly& w1) {
    for (std::size_t i = 0; i < N / 2; ++i)
        out[i] = static_cast<std::uint8_t>(w1[2 * i] | (w1[2 * i + 1] << 4));
}

// HintBitUnpack, kept as positions: row i holds pos[end[i-1] .. end[i]).
// False for any malformed hint section.
struct Hints {
    std::array<std::uint8_t, OMEGA> pos{};
    std::array<std::uint8_t, K> end{};
};
bool hint_unpack(Hints& h, const std::uint8_t* y) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < K; ++i) {
        const std::size_t end = y[OMEGA + i];
        if (end < index || end > OMEGA) return false;
        for (std::size_t k = index; k < end; ++k) {
            if (k > index && y[k - 1] >= y[k]) return false;
            h.pos[k] = y[k];
        }
        h.end[i] = static_cast<std::uint8_t>(end);
        index = end;
    }
    for (std::size_t i = index; i < OMEGA; ++i)
        if (y[i] != 0) return false;
    return true;
}

// z from its 20-bit encoding (gamma1 - z per coefficient); false when a
// coefficient is not below gamma1 - beta in absolute value.
bool decode_z(Poly& z, const std::uint8_t* in) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < N; i += 2, in += 5) {
        const std::uint32_t a = in[0] | (static_cast<std::uint32_t>(in[1]) << 8) |
                                (static_cast<std::uint32_t>(in[2] & 0x0f) << 16);
        const std::uint32_t b = (in[2] >> 4) | (static_cast<std::uint32_t>(in[3]) << 4) |
                                (static_cast<std::uint32_t>(in[4]) << 12);
        const std::int32_t va = static_cast<std::int32_t>(GAMMA1) - static_cast<std::int32_t>(a);
        const std::int32_t vb = static_cast<std::int32_t>(GAMMA1) - static_cast<std::int32_t>(b);
        bad |= static_cast<std::uint32_t>((va < 0 ? -va : va) >= static_cast<std::int32_t>(GAMMA1 - BETA));
        bad |= static_cast<std::uint32_t>((vb < 0 ? -vb : vb) >= static_cast<std::int32_t>(GAMMA1 - BETA));
        z[i] = from_signed(va);
        z[i + 1] = from_signed(vb);
    }
    return bad == 0;
}

// out = sum of a[j] * z[j] + c * t (NTT domain; a and t in Montgomery form),
// one reduction per coefficient: six products below q^2 stay below q * 2^32.
ORVIK_VECTOR_CLONES void row_product(Poly& out, const std::array<Poly, L>& a_mont,
                                     const std::array<Poly, L>& z, const Poly& c, const Poly& t_mont) {
    static_assert((L + 1) * static_cast<unsigned __int128>(Q - 1) * (Q - 1) <
                  (static_cast<unsigned __int128>(Q) << 32));
    for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t acc = static_cast<std::uint64_t>(c[i]) * t_mont[i];
        for (std::size_t j = 0; j < L; ++j) acc += static_cast<std::uint64_t>(a_mont[j][i]) * z[j][i];
        out[i] = mont_reduce(acc);
    }
}

void derive_mu(std::uint8_t (&mu)[64], std::span<const std::uint8_t, TR_BYTES> tr,
               std::span<const std::uint8_t> message) {
    static constexpr std::uint8_t pure_empty_context[2] = {0x00, 0x00};
    Shake(shake256_md()).absorb(tr).absorb(pure_empty_context, 2).absorb(message).finish(mu, 64);
}

}  // namespace

// ---- key state ----------------------------------------------------------------------

struct PublicKeyState {
    PublicKeyBytes bytes;
    PolyMatrix a_hat;  // Montgomery form
    VecK neg_t1_hat;   // -NTT(t1 * 2^d), Montgomery form
    std::array<std::uint8_t, TR_BYTES> tr;
};

struct PrivateKeyState {
    PublicKeyBytes public_key;
    std::array<std::uint8_t, 32> rho;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, TR_BYTES> tr;
    VecL s1;
    VecK s2;
    VecK t0;
    PolyMatrix a_hat;
    // NTT domain, Montgomery form
    VecL s1_hat;
    VecK s2_hat;
    VecK t0_hat;
};

PublicKey::PublicKey(std::unique_ptr<PublicKeyState> s) : s_(std::move(s)) {}
PublicKey::~PublicKey() = default;
const PublicKeyBytes& PublicKey::bytes() const noexcept { return s_->bytes; }

std::unique_ptr<PublicKey> PublicKey::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != PUBLIC_KEY_BYTES) return nullptr;
    auto s = std::make_unique_for_overwrite<PublicKeyState>();  // every field is written below
    std::copy(bytes.begin(), bytes.end(), s->bytes.begin());
    expand_a(s->a_hat, std::span<const std::uint8_t, 32>(s->bytes.data(), 32));
    for (std::size_t i = 0; i < K; ++i) {
        Poly& t = s->neg_t1_hat[i];
        unpack(s->bytes.data() + 32 + i * T1_POLY_BYTES, N, 10, t.data());
        for (auto& c : t) c <<= D;
        ntt(t);
        for (auto& c : t) c = sub(0, to_mont(c));
    }
    Shake(shake256_md()).absorb(s->bytes).finish(s->tr.data(), s->tr.size());
    return std::make_unique<PublicKey>(std::move(s));
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) const {
    if (sig.size() != SIGNATURE_BYTES) return false;
    const PublicKeyState& pk = *s_;
    const std::uint8_t* c_tilde = sig.data();

    // ||z|| must stay below gamma1 - beta; refusing before the hash changes no answer.
    VecL z;
    for (std::size_t r = 0; r < L; ++r) {
        if (!decode_z(z[r], sig.data() + CTILDE_BYTES + r * Z_POLY_BYTES)) return false;
        ntt(z[r]);
    }
    Hints h;
    if (!hint_unpack(h, sig.data() + CTILDE_BYTES + L * Z_POLY_BYTES)) return false;

    std::uint8_t mu[64];
    derive_mu(mu, pk.tr, message);

    Poly c;
    sample_in_ball(c, std::span<const std::uint8_t>(c_tilde, CTILDE_BYTES));
    ntt(c);

    // w'1 = UseHint(h, NTT^-1(A z - c t1 2^d)), row by row.
    std::array<std::uint8_t, K * W1_POLY_BYTES> w1_bytes;
    Poly w, w1;
    std::size_t k = 0;
    for (std::size_t i = 0; i < K; ++i) {
        row_product(w, pk.a_hat[i], z, c, pk.neg_t1_hat[i]);
        intt(w);
        high_bits_all(w1, w);
        for (; k < h.end[i]; ++k) w1[h.pos[k]] = use_hint(true, w[h.pos[k]]);
        w1_pack(w1_bytes.data() + i * W1_POLY_BYTES, w1);
    }
    std::uint8_t c_check[CTILDE_BYTES];
    Shake(shake256_md()).absorb(mu, 64).absorb(w1_bytes).finish(c_check, CTILDE_BYTES);
    return std::memcmp(c_check, c_tilde, CTILDE_BYTES) == 0;
}

PrivateKey::PrivateKey(std::unique_ptr<PrivateKeyState> s) : s_(std::move(s)) {}
PrivateKey::~PrivateKey() {
    if (s_) secure_wipe(s_.get(), sizeof(PrivateKeyState));
}
const PublicKeyBytes& PrivateKey::public_key() const noexcept { return s_->public_key; }

std::unique_ptr<PrivateKey> PrivateKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != SEED_BYTES) return nullptr;
    auto s = std::make_unique<PrivateKeyState>();
    std::array<std::uint8_t, 128> expanded;
    const std::uint8_t dims[2] = {static_cast<std::uint8_t>(K), static_cast<std::uint8_t>(L)};
    Shake(shake256_md()).absorb(seed).absorb(dims, 2).finish(expanded.data(), expanded.size());
    std::memcpy(s->rho.data(), expanded.data(), 32);
    std::memcpy(s->key.data(), expanded.data() + 96, 32);
    expand_a(s->a_hat, s->rho);
    expand_s(s->s1, s->s2, std::span<const std::uint8_t, 64>(expanded.data() + 32, 64));
    secure_wipe(expanded.data(), expanded.size());

    for (std::size_t j = 0; j < L; ++j) {
        s->s1_hat[j] = s->s1[j];
        ntt(s->s1_hat[j]);
    }
    std::memcpy(s->public_key.data(), s->rho.data(), 32);
    for (std::size_t i = 0; i < K; ++i) {
        Poly t;
        inner_product(t, s->a_hat[i], s->s1_hat);
        intt(t);
        std::array<std::uint32_t, N> t1;
        for (std::size_t j = 0; j < N; ++j) {
            const std::uint32_t r = add(t[j], s->s2[i][j]);
            std::int32_t r0 = static_cast<std::int32_t>(r & ((1u << D) - 1));
            if (r0 > (1 << (D - 1))) r0 -= 1 << D;
            t1[j] = static_cast<std::uint32_t>((static_cast<std::int64_t>(r) - r0) >> D);
            s->t0[i][j] = from_signed(r0);
        }
        pack(t1.data(), N, 10, s->public_key.data() + 32 + i * T1_POLY_BYTES);
        secure_wipe(t.data(), sizeof t);
    }
    Shake(shake256_md()).absorb(s->public_key).finish(s->tr.data(), s->tr.size());
    for (auto& p : s->s1_hat) to_mont(p);  // used plain for t above
    for (std::size_t i = 0; i < K; ++i) {
        s->s2_hat[i] = s->s2[i];
        ntt(s->s2_hat[i]);
        to_mont(s->s2_hat[i]);
        s->t0_hat[i] = s->t0[i];
        ntt(s->t0_hat[i]);
        to_mont(s->t0_hat[i]);
    }
    return std::make_unique<PrivateKey>(std::move(s));
}

std::vector<std::uint8_t> PrivateKey::encoded_secret_key() const {
    const PrivateKeyState& sk = *s_;
    std::vector<std::uint8_t> out(SECRET_KEY_BYTES);
    std::uint8_t* p = out.data();
    std::memcpy(p, sk.rho.data(), 32);
    std::memcpy(p + 32, sk.key.data(), 32);
    std::memcpy(p + 64, sk.tr.data(), TR_BYTES);
    p += 128;
    for (const auto& s : sk.s1) pack_offset(s, ETA, 4, p), p += ETA_POLY_BYTES;
    for (const auto& s : sk.s2) pack_offset(s, ETA, 4, p), p += ETA_POLY_BYTES;
    for (const auto& t : sk.t0) pack_offset(t, 1u << (D - 1), 13, p), p += T0_POLY_BYTES;
    return out;
}

Signature PrivateKey::sign(std::span<const std::uint8_t> message) const {
    const PrivateKeyState& sk = *s_;
    std::uint8_t mu[64];
    derive_mu(mu, sk.tr, message);
    static constexpr std::uint8_t rnd[32] = {};  // deterministic variant
    std::array<std::uint8_t, 64> rho2;
    Shake(shake256_md()).absorb(sk.key).absorb(rnd, 32).absorb(mu, 64).finish(rho2.data(), rho2.size());

    Signature sig{};
    VecL y, y_hat, z;
    VecK w;
    Poly w1, c, tmp;
    std::array<std::uint8_t, K * W1_POLY_BYTES> w1_bytes;
    std::array<std::uint8_t, CTILDE_BYTES> c_tilde;
    for (std::uint32_t kappa = 0;; kappa += L) {
        expand_mask(y, rho2, kappa);
        for (std::size_t j = 0; j < L; ++j) {
            y_hat[j] = y[j];
            ntt(y_hat[j]);
        }
        for (std::size_t i = 0; i < K; ++i) {
            inner_product(w[i], sk.a_hat[i], y_hat);
            intt(w[i]);
            high_bits_all(w1, w[i]);
            w1_pack(w1_bytes.data() + i * W1_POLY_BYTES, w1);
        }
        Shake(shake256_md()).absorb(mu, 64).absorb(w1_bytes).finish(c_tilde.data(), c_tilde.size());
        sample_in_ball(c, c_tilde);
        ntt(c);

        bool reject = false;
        for (std::size_t j = 0; j < L && !reject; ++j) {
            pointwise(tmp, c, sk.s1_hat[j]);
            intt(tmp);
            for (std::size_t n = 0; n < N; ++n) {
                z[j][n] = add(y[j][n], tmp[n]);
                if (abs_centered(z[j][n]) >= GAMMA1 - BETA) reject = true;
            }
        }
        if (reject) continue;

        // w - c*s2 replaces w; the hint compares its high bits with those of
        // w - c*s2 + c*t0.
        std::array<std::array<bool, N>, K> h{};
        std::size_t ones = 0;
        for (std::size_t i = 0; i < K && !reject; ++i) {
            pointwise(tmp, c, sk.s2_hat[i]);
            intt(tmp);
            for (std::size_t n = 0; n < N; ++n) {
                w[i][n] = sub(w[i][n], tmp[n]);
                const std::int32_t r0 = decompose(w[i][n]).r0;
                if (static_cast<std::uint32_t>(r0 < 0 ? -r0 : r0) >= GAMMA2 - BETA) reject = true;
            }
        }
        if (reject) continue;
        for (std::size_t i = 0; i < K && !reject; ++i) {
            pointwise(tmp, c, sk.t0_hat[i]);
            intt(tmp);
            for (std::size_t n = 0; n < N; ++n) {
                if (abs_centered(tmp[n]) >= GAMMA2) {
                    reject = true;
                    break;
                }
                h[i][n] = high_bits(w[i][n]) != high_bits(add(w[i][n], tmp[n]));
                ones += h[i][n];
            }
        }
        if (reject || ones > OMEGA) continue;

        std::uint8_t* p = sig.data();
        std::memcpy(p, c_tilde.data(), CTILDE_BYTES);
        p += CTILDE_BYTES;
        for (std::size_t j = 0; j < L; ++j, p += Z_POLY_BYTES) pack_offset(z[j], GAMMA1, 20, p);
        std::size_t index = 0;
        for (std::size_t i = 0; i < K; ++i) {
            for (std::size_t n = 0; n < N; ++n)
                if (h[i][n]) p[index++] = static_cast<std::uint8_t>(n);
            p[OMEGA + i] = static_cast<std::uint8_t>(index);
        }
        break;
    }
    secure_wipe(rho2.data(), rho2.size());
    secure_wipe(y.data(), sizeof y);
    secure_wipe(y_hat.data(), sizeof y_hat);
    secure_wipe(tmp.data(), sizeof tmp);
    secure_wipe(w.data(), sizeof w);
    secure_wipe(z.data(), sizeof z);  // a refused z tells of s1
    return sig;
}

}  // namespace orvik::updater::ml_dsa_65
