/*
 * Parses the updater's key files with a strict DER reader. A Reader walks the elements of one
 * level, and nesting is handled by building a new Reader over an element's content. Each public
 * function takes a single SEQUENCE with nothing after it, then the AlgorithmIdentifier with the
 * expected OID, then the fields in a fixed order, and returns nullopt at the first mismatch. Every
 * returned span views the caller's buffer, so that buffer must outlive the result.
 */
#include "der.h"

#include <algorithm>

namespace orvik::updater::der {
namespace {

constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_BIT_STRING = 0x03;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_OID = 0x06;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_ATTRIBUTES = 0xa0;  // [0] constructed
constexpr std::uint8_t TAG_PUBLIC_KEY = 0x81;  // [1] primitive (IMPLICIT BIT STRING)
constexpr std::uint8_t TAG_SEED = 0x80;        // [0] primitive (IMPLICIT OCTET STRING)

// Reads DER elements one after another: single-byte tags, definite lengths in
// their shortest form.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

    bool at_end() const { return pos_ == d_.size(); }
    std::optional<std::uint8_t> peek_tag() const {
        if (at_end()) return std::nullopt;
        return d_[pos_];
    }

    // Returns the content of one element with the given tag and moves past it. On failure it
    // returns nullopt and leaves the position unchanged, so a caller may peek and try again. The
    // short form is one length byte below 0x80; the long form 0x8n is followed by n big-endian
    // length bytes.
    std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag) {
        // A tag and a length byte need two bytes. The subtraction cannot wrap because pos_ never
        // passes d_.size().
        if (d_.size() - pos_ < 2 || d_[pos_] != tag) return std::nullopt;
        std::size_t p = pos_ + 1;
        std::size_t len = d_[p++];
        if (len & 0x80) {
            const std::size_t n = len & 0x7f;
            // 0x80 is the indefinite form; more than four length bytes never fit a key.
            if (n == 0 || n > 4 || d_.size() - p < n || d_[p] == 0) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | d_[p++];
            // Minimal encoding: a leading zero byte is refused above, and a long-form value below
            // 0x80 would fit the short form. So 81 20 is refused while 81 80 is accepted.
            if (len < 0x80) return std::nullopt;
        }
        // Compared against the remaining size so that a large len cannot overflow p + len.
        if (d_.size() - p < len) return std::nullopt;
        pos_ = p + len;
        return d_.subspan(p, len);
    }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

// The four-iterator form also requires equal lengths, so a prefix of the OID does not match.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// AlgorithmIdentifier with the OID and no parameters at all.
bool read_algorithm(Reader& r, std::span<const std::uint8_t> oid) {
    auto alg = r.read(TAG_SEQUENCE);
    if (!alg) return false;
    Reader a(*alg);
    auto id = a.read(TAG_OID);
    // Requiring the inner reader to be at its end refuses any parameters, including an explicit
    // NULL.
    return id && a.at_end() && equal(*id, oid);
}

// A whole-byte BIT STRING's bytes.
std::optional<std::span<const std::uint8_t>> bit_string_bytes(std::span<const std::uint8_t> content) {
    // The first content byte counts the unused bits of the last byte. Only 0 is accepted, and
    // content of just 0x00 yields an empty span.
    if (content.empty() || content[0] != 0) return std::nullopt;
    return content.subspan(1);
}

std::optional<Reader> single_sequence(std::span<const std::uint8_t> der) {
    Reader outer(der);
    auto seq = outer.read(TAG_SEQUENCE);
    // Trailing bytes after the outer SEQUENCE make the whole input fail.
    if (!seq || !outer.at_end()) return std::nullopt;
    return Reader(*seq);
}

}  // namespace

std::optional<std::span<const std::uint8_t>> read_subject_public_key_info(std::span<const std::uint8_t> der,
                                                                          std::span<const std::uint8_t> oid,
                                                                          std::size_t key_bytes) {
    auto r = single_sequence(der);
    if (!r || !read_algorithm(*r, oid)) return std::nullopt;
    auto bits = r->read(TAG_BIT_STRING);
    if (!bits || !r->at_end()) return std::nullopt;
    auto key = bit_string_bytes(*bits);
    if (!key || key->size() != key_bytes) return std::nullopt;
    return key;
}

std::optional<PrivateKeyInfo> read_private_key_info(std::span<const std::uint8_t> der,
                                                    std::span<const std::uint8_t> oid) {
    auto r = single_sequence(der);
    if (!r) return std::nullopt;
    auto version = r->read(TAG_INTEGER);
    // The version must be one content byte, 0 (version 1) or 1 (version 2). A value of 2 or a
    // two-byte encoding fails.
    if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
    const bool v2 = (*version)[0] == 1;
    if (!read_algorithm(*r, oid)) return std::nullopt;
    auto private_key = r->read(TAG_OCTET_STRING);
    if (!private_key) return std::nullopt;
    PrivateKeyInfo info{*private_key, std::nullopt};
    // peek_tag gives nullopt at the end, which compares unequal, so a missing optional field is
    // simply absent. Attributes must come before the [1] key; in the reverse order they stay
    // unread and the final at_end check fails.
    if (r->peek_tag() == TAG_ATTRIBUTES) {
        auto attributes = r->read(TAG_ATTRIBUTES);
        if (!attributes) return std::nullopt;
        // SET OF Attribute: each a SEQUENCE.
        Reader a(*attributes);
        // Attribute contents are not inspected, only that each element is a SEQUENCE; an empty [0]
        // passes.
        while (!a.at_end())
            if (!a.read(TAG_SEQUENCE)) return std::nullopt;
    }
    if (r->peek_tag() == TAG_PUBLIC_KEY) {
        auto pub = r->read(TAG_PUBLIC_KEY);
        if (!pub || !v2) return std::nullopt;  // only version 2 carries a public key
        auto bytes = bit_string_bytes(*pub);
        if (!bytes) return std::nullopt;
        info.public_key = *bytes;
    }
    if (!r->at_end()) return std::nullopt;
    return info;
}

std::optional<Ed25519PrivateKey> read_ed25519_private_key(std::span<const std::uint8_t> der) {
    auto info = read_private_key_info(der, OID_ED25519);
    if (!info) return std::nullopt;
    // The privateKey OCTET STRING wraps a second OCTET STRING holding the seed, so two levels are
    // read.
    Reader r(info->private_key);
    auto seed = r.read(TAG_OCTET_STRING);
    if (!seed || !r.at_end() || seed->size() != 32) return std::nullopt;
    // Only the size of a carried public key is enforced; it is not compared with the seed.
    if (info->public_key && info->public_key->size() != 32) return std::nullopt;
    return Ed25519PrivateKey{*seed, info->public_key};
}

std::optional<std::span<const std::uint8_t>> read_ml_dsa_65_seed(std::span<const std::uint8_t> der) {
    auto info = read_private_key_info(der, OID_ML_DSA_65);
    if (!info) return std::nullopt;
    Reader r(info->private_key);
    auto seed = r.read(TAG_SEED);
    // Only the primitive 0x80 is read, so a constructed [0] (0xa0) or a seed of any length other
    // than 32 fails.
    if (!seed || !r.at_end() || seed->size() != 32) return std::nullopt;
    return seed;
}

}  // namespace orvik::updater::der
