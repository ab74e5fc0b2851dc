/*
 * Splits content into content-defined chunks with a gear rolling hash and returns only the chunk
 * lengths, whose sum is the content size. Tables builds each gear entry from an MD5 of the byte
 * value repeated 64 times, and aborts if the first entries differ from fixed values. cut tests two
 * bytes per step, uses a stricter mask before the average size and a looser one after it, and
 * stops at the maximum.
 */
#include "fastcdc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace orvik::updater {
namespace {

// More mask bits must be zero before the normal point (22) than after it (20), which makes early
// cuts rarer.
static_assert(__builtin_popcountll(MASK_S) == 22 && __builtin_popcountll(MASK_L) == 20);
static_assert(MASK_S_LS == 0x0001'B26E'CEA6'E000ULL && MASK_L_LS == 0x0001'B22E'8EA6'E000ULL);

struct Tables {
    std::array<std::uint64_t, 256> gear{};
    std::array<std::uint64_t, 256> gear_ls{};
    Tables() {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint8_t msg[64];
            std::fill(std::begin(msg), std::end(msg), static_cast<std::uint8_t>(b));
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            if (EVP_Digest(msg, sizeof msg, md, &len, EVP_md5(), nullptr) != 1 || len != 16) std::abort();
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
            gear[b] = v;
            // The gear entry shifted left by one; cut adds it for the first byte of each pair.
            gear_ls[b] = v << 1;
        }
        // Known first entries: a wrong digest provider must not cut differently.
        if (gear[0] != 0x3B5D'3C7D'207E'37DCULL || gear[1] != 0x784D'68BA'9112'3086ULL ||
            gear[2] != 0xCD52'880F'882E'7298ULL) {
            std::abort();
        }
    }
};

const Tables& tables() {
    // A function-local static is built once, on first use, with thread-safe initialisation.
    static const Tables t;
    return t;
}

// One cut: the length of the next chunk of b[0..len).
std::size_t cut(const std::uint8_t* b, std::size_t len, const std::uint64_t* gear,
                const std::uint64_t* gear_ls) {
    if (len <= CDC_MIN_SIZE) return len;
    const std::size_t end = std::min(len, MAX_CHUNK_BYTES);
    const std::size_t normal = std::min(len, CDC_AVG_SIZE);
    std::uint64_t h = 0;
    // The first tested position is 2 * (CDC_MIN_SIZE / 2), so no cut falls before the minimum
    // rounded down to even.
    std::size_t i = CDC_MIN_SIZE / 2;
    for (const std::size_t stop = normal / 2; i < stop; ++i) {
        const std::size_t a = 2 * i;
        h = (h << 2) + gear_ls[b[a]];
        if ((h & MASK_S_LS) == 0) return a;
        h += gear[b[a + 1]];
        if ((h & MASK_S) == 0) return a + 1;
    }
    for (const std::size_t stop = end / 2; i < stop; ++i) {
        const std::size_t a = 2 * i;
        h = (h << 2) + gear_ls[b[a]];
        if ((h & MASK_L_LS) == 0) return a;
        h += gear[b[a + 1]];
        if ((h & MASK_L) == 0) return a + 1;
    }
    // With no cut found, the chunk ends at MAX_CHUNK_BYTES or at the end of the data, whichever
    // comes first.
    return end;
}

}  // namespace

const std::array<std::uint64_t, 256>& gear_table() { return tables().gear; }
const std::array<std::uint64_t, 256>& gear_ls_table() { return tables().gear_ls; }

std::vector<std::size_t> split_chunks(std::span<const std::uint8_t> content) {
    std::vector<std::size_t> out;
    const std::size_t length = content.size();
    if (length == 0) return out;
    // Content up to SINGLE_CHUNK_LIMIT is one chunk; empty content yields no lengths.
    if (length <= SINGLE_CHUNK_LIMIT) {
        out.push_back(length);
        return out;
    }
    out.reserve(length / CDC_AVG_SIZE + 2);
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t n = cut(content.data() + offset, length - offset, GEAR.data(), GEAR_LS.data());
        out.push_back(n);
        offset += n;
    }
    return out;
}

}  // namespace orvik::updater
