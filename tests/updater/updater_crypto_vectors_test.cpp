// Ed25519 and ML-DSA-65 against the known-answer vectors, and the strict DER
// readers for the key structures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <orvik/common/base64.h>
#include <orvik/common/digest.h>
#include <orvik/common/json.h>

#include "der.h"
#include "ed25519.h"
#include "ml_dsa_65.h"
#include "updater_test_util.h"

using namespace orvik::updater;
using Bytes = std::vector<std::uint8_t>;
using orvik::updater::testing::hex;

namespace {

const orvik::json::Value& member(const orvik::json::Value& v, std::string_view key) {
    for (const auto& [k, m] : v.members)
        if (k == key) return m;
    static const orvik::json::Value none;
    ADD_FAILURE() << "no member " << key;
    return none;
}
std::string str(const orvik::json::Value& v, std::string_view key) { return member(v, key).str; }

orvik::json::Value load(const char* name) {
    std::ifstream in(std::string(ORVIK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = orvik::json::parse(ss.str());
    EXPECT_TRUE(v.has_value()) << name;
    return v ? std::move(*v) : orvik::json::Value{};
}

}  // namespace

TEST(UpdaterCryptoMlDsa65, KnownKeysAndDeterministicSignatures) {
    const auto doc = load("mldsa65.json");
    const auto& keys = member(doc, "keys").items;
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& k : keys) {
        SCOPED_TRACE(str(k, "id"));
        auto sk = ml_dsa_65::PrivateKey::from_seed(hex(str(k, "seed_hex")));
        ASSERT_TRUE(sk);
        const Bytes pk = hex(str(k, "public_key_hex"));
        EXPECT_EQ(Bytes(sk->public_key().begin(), sk->public_key().end()), pk);
        EXPECT_EQ(orvik::digest::sha256_hex(sk->encoded_secret_key()),
                  str(k, "expanded_secret_key_sha256_hex"));

        // The seed form of PKCS#8 and the SubjectPublicKeyInfo of the vectors.
        const Bytes pkcs8 = hex(str(k, "pkcs8_seed_der_hex"));
        auto seed = der::read_ml_dsa_65_seed(pkcs8);
        ASSERT_TRUE(seed);
        EXPECT_EQ(Bytes(seed->begin(), seed->end()), hex(str(k, "seed_hex")));
        const Bytes spki = hex(str(k, "spki_der_hex"));
        auto raw = der::read_subject_public_key_info(spki, der::OID_ML_DSA_65, ml_dsa_65::PUBLIC_KEY_BYTES);
        ASSERT_TRUE(raw);
        auto vk = ml_dsa_65::PublicKey::decode(*raw);
        ASSERT_TRUE(vk);

        for (const auto& s : member(k, "signatures").items) {
            SCOPED_TRACE(str(s, "message_id"));
            const Bytes msg = hex(str(s, "message_hex"));
            const Bytes expected = hex(str(s, "signature_hex"));
            const auto sig = sk->sign(msg);
            EXPECT_EQ(Bytes(sig.begin(), sig.end()), expected);
            EXPECT_TRUE(vk->verify(msg, expected));
        }
    }
}

TEST(UpdaterCryptoMlDsa65, NegativeCasesFail) {
    const auto doc = load("mldsa65.json");
    for (const auto& c : member(doc, "negative").items) {
        SCOPED_TRACE(str(c, "id"));
        auto vk = ml_dsa_65::PublicKey::decode(hex(str(c, "public_key_hex")));
        ASSERT_TRUE(vk);
        EXPECT_FALSE(vk->verify(hex(str(c, "message_hex")), hex(str(c, "signature_hex"))));
        EXPECT_FALSE(member(c, "expected_verify").boolean);
    }
}

TEST(UpdaterCryptoMlDsa65, HintEncodingMustBeCanonical) {
    // Edits that leave the hint set unchanged, so only a strict decoder refuses them.
    auto sk = ml_dsa_65::PrivateKey::from_seed(Bytes(32, 7));
    auto vk = ml_dsa_65::PublicKey::decode(sk->public_key());
    const Bytes msg = {'m'};
    const auto good = sk->sign(msg);
    ASSERT_TRUE(vk->verify(msg, good));
    constexpr std::size_t hint = 48 + 5 * 640;  // 55 index bytes, then 6 running counts
    const std::size_t total = good[hint + 55 + 5];
    ASSERT_LT(total, 55u);
    Bytes padded(good.begin(), good.end());
    padded[hint + 54] = 1;  // unused index byte not zero
    EXPECT_FALSE(vk->verify(msg, padded));

    std::size_t row_start = 0, row = 0;
    while (row < 6 && good[hint + 55 + row] - row_start < 2) row_start = good[hint + 55 + row++];
    ASSERT_LT(row, 6u) << "no row with two hints";
    Bytes swapped(good.begin(), good.end());
    std::swap(swapped[hint + row_start], swapped[hint + row_start + 1]);  // same set, wrong order
    EXPECT_FALSE(vk->verify(msg, swapped));

    EXPECT_FALSE(vk->verify(msg, std::span<const std::uint8_t>(good.data(), good.size() - 1)));
    EXPECT_EQ(ml_dsa_65::PublicKey::decode(Bytes(1951)), nullptr);
    EXPECT_EQ(ml_dsa_65::PrivateKey::from_seed(Bytes(31)), nullptr);
}

TEST(UpdaterCryptoMlDsa65, EveryChangedByteIsRefused) {
    auto sk = ml_dsa_65::PrivateKey::from_seed(Bytes(32, 9));
    auto vk = ml_dsa_65::PublicKey::decode(sk->public_key());
    const Bytes msg(100, 'x');
    const auto good = sk->sign(msg);
    ASSERT_TRUE(vk->verify(msg, good));
    Bytes sig(good.begin(), good.end());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        sig[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        accepted += vk->verify(msg, sig);
        sig[i] = good[i];
    }
    EXPECT_EQ(accepted, 0u);
    Bytes other = msg;
    other.back() ^= 1;
    EXPECT_FALSE(vk->verify(other, good));
    EXPECT_FALSE(vk->verify({}, good));
}

TEST(UpdaterCryptoEd25519, RfcVectorsSignAndVerify) {
    const auto doc = load("ed25519.json");
    for (const auto& c : member(doc, "valid").items) {
        SCOPED_TRACE(str(c, "id"));
        const Bytes der_key = hex(str(c, "pkcs8_der_hex"));
        auto parsed = der::read_ed25519_private_key(der_key);
        ASSERT_TRUE(parsed);
        auto sk = ed25519::PrivateKey::from_seed(parsed->seed);
        ASSERT_TRUE(sk);
        EXPECT_EQ(Bytes(sk->public_key().begin(), sk->public_key().end()), hex(str(c, "public_key_hex")));
        const Bytes msg = hex(str(c, "message_hex"));
        const auto sig = sk->sign(msg);
        EXPECT_EQ(Bytes(sig.begin(), sig.end()), hex(str(c, "signature_hex")));
        const Bytes spki = hex(str(c, "spki_der_hex"));
        auto raw = der::read_subject_public_key_info(spki, der::OID_ED25519, 32);
        ASSERT_TRUE(raw);
        auto pk = ed25519::PublicKey::decode(*raw);
        ASSERT_TRUE(pk);
        EXPECT_TRUE(pk->verify(msg, sig));
    }
}

TEST(UpdaterCryptoEd25519, CasesFollowTheCofactorlessRule) {
    const auto doc = load("ed25519.json");
    for (const auto& c : member(doc, "cases").items) {
        SCOPED_TRACE(str(c, "id"));
        auto pk = ed25519::PublicKey::decode(hex(str(c, "public_key_hex")));
        const bool got = pk && pk->verify(hex(str(c, "message_hex")), hex(str(c, "signature_hex")));
        EXPECT_EQ(got, member(c, "expected_verify").boolean);
    }
}

TEST(UpdaterCryptoEd25519, KeyMustDecodeToACurvePoint) {
    auto key = [](std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
        Bytes k(32, fill);
        k[0] = first;
        k[31] = last;
        return k;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"identity, y = 1", key(0x01, 0x00, 0x00), true},
        {"y = 1 with the sign bit: x = 0 cannot be negative", key(0x01, 0x00, 0x80), false},
        {"y = 2 is not on the curve", key(0x02, 0x00, 0x00), false},
        {"y = p - 1", key(0xec, 0xff, 0x7f), true},
        {"y = p - 1 with the sign bit (x = 0)", key(0xec, 0xff, 0xff), false},
        {"y = p, not below p", key(0xed, 0xff, 0x7f), false},
        {"y = p + 1, a second encoding of 1", key(0xee, 0xff, 0x7f), false},
        {"y = 3", key(0x03, 0x00, 0x00), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ed25519::PublicKey::decode(c.bytes).has_value(), c.ok) << c.what;
    }
    EXPECT_FALSE(ed25519::PublicKey::decode(Bytes(31, 0)).has_value());
}

TEST(UpdaterCryptoDer, SubjectPublicKeyInfoIsStrict) {
    const Bytes good =
        hex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    ASSERT_TRUE(der::read_subject_public_key_info(good, der::OID_ED25519, 32));
    auto edit = [&](std::string_view h) { return hex(h); };
    struct Case {
        const char* what;
        Bytes der;
    };
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const Case cases[] = {
        {"NULL parameters", edit("302c300706032b65700500032100" + key)},
        {"a byte after the structure", edit("302a300506032b6570032100" + key + "00")},
        {"ML-DSA-65 OID", edit("3030300b0609608648016503040312032100" + key)},
        {"31-byte key", edit("3029300506032b6570032000" + key.substr(0, 62))},
        {"33-byte key", edit("302b300506032b6570032200" + key + "00")},
        {"unused bits", edit("302a300506032b6570032101" + key)},
        {"long-form length that fits the short form", edit("30812a300506032b6570032100" + key)},
        {"indefinite length", edit("3080300506032b6570032100" + key + "0000")},
        {"length past the end", edit("302b300506032b6570032100" + key)},
        {"OCTET STRING instead of BIT STRING", edit("302a300506032b6570042100" + key)},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(der::read_subject_public_key_info(c.der, der::OID_ED25519, 32)) << c.what;
}

TEST(UpdaterCryptoDer, TruncatedOrExtendedStructuresAreRefused) {
    const std::string seed(64, 'c');
    auto spki_ed = [](const Bytes& d) {
        return der::read_subject_public_key_info(d, der::OID_ED25519, 32).has_value();
    };
    auto spki_pq = [](const Bytes& d) {
        return der::read_subject_public_key_info(d, der::OID_ML_DSA_65, ml_dsa_65::PUBLIC_KEY_BYTES)
            .has_value();
    };
    auto ed = [](const Bytes& d) { return der::read_ed25519_private_key(d).has_value(); };
    auto pq = [](const Bytes& d) { return der::read_ml_dsa_65_seed(d).has_value(); };
    struct Case {
        const char* what;
        Bytes der;
        std::function<bool(const Bytes&)> read;
    };
    const Case cases[] = {
        {"Ed25519 SubjectPublicKeyInfo", hex("302a300506032b6570032100" + std::string(64, 'd')), spki_ed},
        {"ML-DSA-65 SubjectPublicKeyInfo (long lengths)",
         hex("308207b2300b0609608648016503040312038207a100" +
             std::string(2 * ml_dsa_65::PUBLIC_KEY_BYTES, 'e')),
         spki_pq},
        {"Ed25519 PKCS#8 version 1", hex("302e020100300506032b657004220420" + seed), ed},
        {"Ed25519 PKCS#8 version 2",
         hex("3051020101300506032b657004220420" + seed + "812100" + std::string(64, 'b')), ed},
        {"ML-DSA-65 PKCS#8 seed", hex("3034020100300b060960864801650304031204228020" + seed), pq},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.read(c.der)) << c.what;
        for (std::size_t n = 0; n < c.der.size(); ++n)
            EXPECT_FALSE(c.read(Bytes(c.der.begin(), c.der.begin() + static_cast<std::ptrdiff_t>(n))))
                << c.what << " cut to " << n;
        Bytes longer = c.der;
        longer.push_back(0);
        EXPECT_FALSE(c.read(longer)) << c.what << " with a byte appended";
    }
}

TEST(UpdaterCryptoDer, Pkcs8FormsOfBothAlgorithms) {
    const std::string seed(64, 'a');
    // Ed25519: version 1; version 2 with a public key; a public key in version 1.
    EXPECT_TRUE(der::read_ed25519_private_key(hex("302e020100300506032b657004220420" + seed)));
    const Bytes v2_der = hex("3051020101300506032b657004220420" + seed + "812100" + std::string(64, 'b'));
    auto v2 = der::read_ed25519_private_key(v2_der);
    ASSERT_TRUE(v2);
    ASSERT_TRUE(v2->public_key);
    EXPECT_EQ((*v2->public_key)[0], 0xbb);
    // Attributes [0] are allowed and skipped.
    EXPECT_TRUE(der::read_ed25519_private_key(
        hex("303c020100300506032b657004220420" + seed + "a00c300a06032a03043103040141")));
    struct Case {
        const char* what;
        std::string der;
    };
    const Case ed_bad[] = {
        {"public key in version 1",
         "3051020100300506032b657004220420" + seed + "812100" + std::string(64, 'b')},
        {"version 3", "302e020102300506032b657004220420" + seed},
        {"NULL parameters", "3030020100300706032b6570050004220420" + seed},
        {"seed of 31 bytes", "302d020100300506032b65700421041f" + seed.substr(0, 62)},
        {"bare seed without the inner OCTET STRING", "302c020100300506032b65700420" + seed},
        {"trailing byte", "302e020100300506032b657004220420" + seed + "00"},
        {"constructed [1] public key",
         "3051020101300506032b657004220420" + seed + "a12100" + std::string(64, 'b')},
    };
    for (const auto& c : ed_bad) EXPECT_FALSE(der::read_ed25519_private_key(hex(c.der))) << c.what;

    const std::string alg = "300b0609608648016503040312";
    EXPECT_TRUE(der::read_ml_dsa_65_seed(hex("3034020100" + alg + "04228020" + seed)));
    const Case pq_bad[] = {
        {"seed as a universal OCTET STRING", "3034020100" + alg + "04220420" + seed},
        {"constructed [0]", "3034020100" + alg + "0422a020" + seed},
        {"[0] of 31 bytes", "3033020100" + alg + "0421801f" + seed.substr(0, 62)},
        {"bytes after the [0] element", "3035020100" + alg + "04238020" + seed + "00"},
        {"both seed and expanded key", "303a020100" + alg + "04283026" + "8020" + seed + "0402abcd"},
        {"Ed25519 OID", "302e020100300506032b657004228020" + seed},
    };
    for (const auto& c : pq_bad) EXPECT_FALSE(der::read_ml_dsa_65_seed(hex(c.der))) << c.what;
}
