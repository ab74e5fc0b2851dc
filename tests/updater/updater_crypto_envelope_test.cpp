// Verification keys, the signature envelope, the order of the checks that
// authenticate a manifest, and the packager's signing keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <orvik/common/base64.h>

#include "ed25519.h"
#include "manifest.h"
#include "ml_dsa_65.h"
#include "signature.h"
#include "signing.h"
#include "updater_test_util.h"

using namespace orvik::updater;
namespace base64 = orvik::base64;
using Bytes = std::vector<std::uint8_t>;
using orvik::updater::testing::hex;

namespace {

Bytes cat(std::span<const std::uint8_t> a, std::string_view b) {
    Bytes m(a.begin(), a.end());
    m.insert(m.end(), b.begin(), b.end());
    return m;
}

// RFC 8032 test 1 key, and an ML-DSA-65 key from a fixed seed.
constexpr const char* ED_SPKI = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* ED_PKCS8 = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g";
const std::string ED_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const Bytes PQ_SEED(32, 0x42);

std::string pq_spki_base64(const ml_dsa_65::PrivateKey& k) {
    Bytes der = hex("308207b2300b0609608648016503040312038207a100");
    der.insert(der.end(), k.public_key().begin(), k.public_key().end());
    return base64::encode(der);
}
std::string pq_pkcs8_base64(std::span<const std::uint8_t> seed) {
    Bytes der = hex("3034020100300b060960864801650304031204228020");
    der.insert(der.end(), seed.begin(), seed.end());
    return base64::encode(der);
}

const std::string MANIFEST =
    "{\n  \"schema\": \"orvik-update-manifest/1\",\n  \"version\": \"1.2.3\",\n  \"channel\": \"stable\",\n"
    "  \"critical\": false,\n  \"tree_sha256\": "
    "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n"
    "  \"files\": []\n}";

struct Fixture {
    std::optional<ed25519::PrivateKey> ed = ed25519::PrivateKey::from_seed(hex(ED_SEED_HEX));
    std::unique_ptr<ml_dsa_65::PrivateKey> pq = ml_dsa_65::PrivateKey::from_seed(PQ_SEED);
    std::string pq_spki = pq_spki_base64(*pq);

    std::string ed_sig(std::span<const std::uint8_t> prefix, std::string_view manifest) const {
        return base64::encode(ed->sign(cat(prefix, manifest)));
    }
    std::string pq_sig(std::string_view manifest) const {
        return base64::encode(pq->sign(cat(HYBRID_MESSAGE_PREFIX, manifest)));
    }
};

const Fixture& fx() {
    static const Fixture f;
    return f;
}

std::string envelope(std::string_view alg, std::string_view sig,
                     std::optional<std::string_view> pq = std::nullopt) {
    std::string s = "{\"algorithm\":\"" + std::string(alg) + "\",\"signature\":\"" + std::string(sig) + "\"";
    if (pq) s += ",\"pqSignature\":" + std::string(*pq);
    return s + "}";
}
std::string json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

VerifyKeys keys(bool with_pq) {
    auto k = load_verify_keys_from(ED_SPKI,
                                   with_pq ? std::optional<std::string_view>(fx().pq_spki) : std::nullopt);
    EXPECT_TRUE(k.ok());
    return std::move(k).value();
}

}  // namespace

TEST(UpdaterCryptoVerifyKeysLoading, CodesInTheirOrder) {
    const std::string pq = fx().pq_spki;
    const std::string ed_nul_params = base64::encode(
        hex("302c300706032b65700500032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    struct Case {
        const char* what;
        std::optional<std::string> ed, pq;
        std::optional<ErrorCode> error;
        bool has_pq = false;
    };
    const Case cases[] = {
        {"no Ed25519 key", std::nullopt, pq, code::VERIFY_KEY_REQUIRED},
        {"not valid UTF-8", std::string("\xff") + ED_SPKI, pq, code::VERIFY_KEY_REQUIRED},
        {"empty", "", std::nullopt, code::VERIFY_KEY_INVALID},
        {"blank", " \n\t", std::nullopt, code::VERIFY_KEY_INVALID},
        {"white space around is trimmed", std::string(" \u00a0\n") + ED_SPKI + "\r\n ", std::nullopt,
         std::nullopt},
        {"line break inside", std::string(ED_SPKI).insert(20, "\n"), std::nullopt, code::VERIFY_KEY_INVALID},
        {"NULL parameters", ed_nul_params, std::nullopt, code::VERIFY_KEY_INVALID},
        {"the ML-DSA-65 key in the Ed25519 variable", pq, std::nullopt, code::VERIFY_KEY_INVALID},
        {"both bad: the Ed25519 code", "x", "", code::VERIFY_KEY_INVALID},
        {"ML-DSA-65 key unset", ED_SPKI, std::nullopt, std::nullopt, false},
        {"ML-DSA-65 key not UTF-8 counts as unset", ED_SPKI, std::string("\xc0\xaf"), std::nullopt, false},
        {"ML-DSA-65 key empty", ED_SPKI, "", code::PQ_VERIFY_KEY_INVALID},
        {"ML-DSA-65 key blank", ED_SPKI, "  ", code::PQ_VERIFY_KEY_INVALID},
        {"Ed25519 key in the ML-DSA-65 variable", ED_SPKI, ED_SPKI, code::PQ_VERIFY_KEY_INVALID},
        {"ML-DSA-65 key trimmed", ED_SPKI, "\n" + pq + "\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = load_verify_keys_from(c.ed ? std::optional<std::string_view>(*c.ed) : std::nullopt,
                                       c.pq ? std::optional<std::string_view>(*c.pq) : std::nullopt);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().text, c.error->text) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
            EXPECT_EQ(r->ml_dsa_65_key != nullptr, c.has_pq) << c.what;
        }
    }
}

TEST(UpdaterCryptoVerifyKeysLoading, ReadsTheEnvironment) {
    ::unsetenv(VERIFY_KEY_VARIABLE);
    ::unsetenv(PQ_VERIFY_KEY_VARIABLE);
    EXPECT_EQ(load_verify_keys().error().text, code::VERIFY_KEY_REQUIRED.text);
    ::setenv(VERIFY_KEY_VARIABLE, ED_SPKI, 1);
    ::setenv(PQ_VERIFY_KEY_VARIABLE, fx().pq_spki.c_str(), 1);
    auto k = load_verify_keys();
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE(k->ml_dsa_65_key);
    ::setenv(PQ_VERIFY_KEY_VARIABLE, "", 1);
    EXPECT_EQ(load_verify_keys().error().text, code::PQ_VERIFY_KEY_INVALID.text);
    ::unsetenv(VERIFY_KEY_VARIABLE);
    ::unsetenv(PQ_VERIFY_KEY_VARIABLE);
}

TEST(UpdaterCryptoSignatureEnvelope, WrittenCompactInDeclaredOrder) {
    EXPECT_EQ(write_signature_envelope({"Ed25519", "QUJD", std::nullopt}).value(),
              R"({"algorithm":"Ed25519","signature":"QUJD"})");
    EXPECT_EQ(write_signature_envelope({"Ed25519-ML-DSA-65", "QUJD", "REVG"}).value(),
              R"({"algorithm":"Ed25519-ML-DSA-65","signature":"QUJD","pqSignature":"REVG"})");
    EXPECT_EQ(write_signature_envelope({"Ed25519", "\xff", std::nullopt}).error().text,
              code::SIGNATURE_SERIALIZE_FAILED.text);
}

TEST(UpdaterCryptoSignatureEnvelope, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"algorithm":"a","signature":"b"})", true},
        {R"( {"signature":"b","algorithm":"a","pqSignature":null} )", true},
        {R"(["a","b",null])", true},
        {R"(["a","b","c"])", true},
        {R"(["a","b"])", false},  // the array holds exactly three values
        {R"(["a","b",null,null])", false},
        {R"({"algorithm":"a","signature":"b","extra":1})", false},  // undeclared key
        {R"({"algorithm":"a","signature":"b","signature":"b"})", false},
        {R"({"algorithm":"a"})", false},
        {R"({"algorithm":"a","signature":null})", false},
        {R"({"algorithm":"a","signature":"b","pqSignature":5})", false},
        {R"({"algorithm":"a","signature":"b"} x)", false},
        {"\xef\xbb\xbf{\"algorithm\":\"a\",\"signature\":\"b\"}", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_signature_envelope(c.text).has_value(), c.ok) << c.text;
}

TEST(UpdaterCryptoManifestVerification, CodesInTheOrderOfTheChecks) {
    const Fixture& f = fx();
    const std::string ed_ok = f.ed_sig(ED25519_MESSAGE_PREFIX, MANIFEST);
    const std::string hy_ed = f.ed_sig(HYBRID_MESSAGE_PREFIX, MANIFEST);
    const std::string hy_pq = f.pq_sig(MANIFEST);
    std::string changed_ws = MANIFEST;
    changed_ws.insert(changed_ws.find(": false") + 1, " ");  // one byte of white space more
    std::string stable_cap = MANIFEST;
    stable_cap.replace(stable_cap.find("\"stable\""), 8, "\"Stable\"");
    std::string schema2 = MANIFEST;
    schema2.replace(schema2.find("manifest/1"), 10, "manifest/2");
    const std::string short_pq = base64::encode(Bytes(3308, 1));

    struct Case {
        const char* what;
        std::string manifest, envelope;
        bool pq_key;
        std::optional<ErrorCode> error;
    };
    const Case cases[] = {
        {"Ed25519", MANIFEST, envelope("Ed25519", ed_ok), false, std::nullopt},
        {"Ed25519 with an ML-DSA-65 key configured", MANIFEST, envelope("Ed25519", ed_ok), true,
         std::nullopt},
        {"Ed25519 with a null pqSignature", MANIFEST, envelope("Ed25519", ed_ok, "null"), false,
         std::nullopt},
        {"hybrid", MANIFEST, envelope("Ed25519-ML-DSA-65", hy_ed, json_text(hy_pq)), true, std::nullopt},
        {"array form", MANIFEST, "[\"Ed25519-ML-DSA-65\",\"" + hy_ed + "\",\"" + hy_pq + "\"]", true,
         std::nullopt},

        {"manifest not JSON, envelope broken too", MANIFEST + "}", "{", false, code::MANIFEST_INVALID},
        {"channel Stable before the envelope is read", stable_cap, "{", false, code::MANIFEST_POLICY_INVALID},
        {"unknown schema", schema2, envelope("Ed25519", ed_ok), false, code::MANIFEST_POLICY_INVALID},
        {"envelope with an extra key", MANIFEST, envelope("Ed25519", ed_ok, "null").insert(1, "\"x\":1,"),
         false, code::SIGNATURE_INVALID},
        {"algorithm in lower case", MANIFEST, envelope("ed25519", ed_ok), false,
         code::SIGNATURE_ALGORITHM_UNSUPPORTED},
        {"unknown algorithm with a bad signature", MANIFEST, envelope("ML-DSA-65", "!"), false,
         code::SIGNATURE_ALGORITHM_UNSUPPORTED},
        {"pqSignature text with Ed25519", MANIFEST, envelope("Ed25519", ed_ok, json_text(hy_pq)), true,
         code::SIGNATURE_INVALID},
        {"hybrid without pqSignature", MANIFEST, envelope("Ed25519-ML-DSA-65", hy_ed), true,
         code::SIGNATURE_INVALID},
        {"signature with a trailing line feed", MANIFEST, envelope("Ed25519", ed_ok + "\\n"), false,
         code::SIGNATURE_INVALID},
        {"signature without its pad", MANIFEST, envelope("Ed25519", ed_ok.substr(0, ed_ok.size() - 2)), false,
         code::SIGNATURE_INVALID},
        {"signature over the bare manifest", MANIFEST,
         envelope("Ed25519", base64::encode(f.ed->sign(cat({}, MANIFEST)))), false, code::SIGNATURE_INVALID},
        {"Ed25519 envelope signed with the hybrid prefix", MANIFEST, envelope("Ed25519", hy_ed), false,
         code::SIGNATURE_INVALID},
        {"hybrid envelope signed with the Ed25519 prefix", MANIFEST,
         envelope("Ed25519-ML-DSA-65", ed_ok, json_text(hy_pq)), true, code::SIGNATURE_INVALID},
        {"manifest changed in white space", changed_ws, envelope("Ed25519", ed_ok), false,
         code::SIGNATURE_INVALID},
        {"hybrid, no ML-DSA-65 key", MANIFEST, envelope("Ed25519-ML-DSA-65", hy_ed, json_text(hy_pq)), false,
         code::PQ_VERIFY_KEY_REQUIRED},
        {"hybrid, no ML-DSA-65 key, pqSignature not base64", MANIFEST,
         envelope("Ed25519-ML-DSA-65", hy_ed, "\"***\""), false, code::PQ_VERIFY_KEY_REQUIRED},
        {"hybrid, no ML-DSA-65 key, Ed25519 signature wrong", MANIFEST,
         envelope("Ed25519-ML-DSA-65", ed_ok, json_text(hy_pq)), false, code::SIGNATURE_INVALID},
        {"pqSignature not base64", MANIFEST, envelope("Ed25519-ML-DSA-65", hy_ed, "\"***\""), true,
         code::SIGNATURE_INVALID},
        {"pqSignature one byte short", MANIFEST, envelope("Ed25519-ML-DSA-65", hy_ed, json_text(short_pq)),
         true, code::SIGNATURE_INVALID},
        {"pqSignature of another message", MANIFEST,
         envelope("Ed25519-ML-DSA-65", hy_ed, json_text(f.pq_sig(changed_ws))), true,
         code::SIGNATURE_INVALID},
    };
    const VerifyKeys ed_only = keys(false);
    const VerifyKeys both = keys(true);
    for (const auto& c : cases) {
        auto r = verify_manifest_signature(c.manifest, c.envelope, c.pq_key ? both : ed_only);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().text, c.error->text) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
            EXPECT_EQ(r->version, "1.2.3");
        }
    }
}

namespace {

class UpdaterCryptoKeyFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name, std::string_view content) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string missing() const { return dir_ + "/missing"; }
    const orvik::test_support::ScratchDir scratch_{"updater-crypto-keys."};
    const std::string dir_ = scratch_.text();
};

std::string text_of(const Result<SigningKeys>& r) { return r.ok() ? "ok" : std::string(r.error().text); }

}  // namespace

TEST_F(UpdaterCryptoKeyFiles, LoadingCodesInTheirOrder) {
    const std::string ed = ED_PKCS8;
    const std::string pq = pq_pkcs8_base64(PQ_SEED);
    const std::string not_ed = base64::encode(hex("3003020100"));  // base64 fine, DER not a key
    const std::string pq_universal =
        base64::encode(hex("3034020100300b060960864801650304031204220420" + std::string(64, '4')));
    const std::string ed_v2_wrong_pub = base64::encode(
        hex("3051020101300506032b657004220420" + ED_SEED_HEX + "812100" + std::string(64, 'a')));
    const std::string ed_v2_right_pub =
        base64::encode(hex("3051020101300506032b657004220420" + ED_SEED_HEX + "812100" +
                           "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    struct Case {
        const char* what;
        std::optional<std::string> ed_path, pq_path;
        const char* expected;
    };
    const Case cases[] = {
        {"no Ed25519 key variable", std::nullopt, file("p1", pq), "SIGNING_KEY_REQUIRED"},
        {"missing Ed25519 key file", missing(), std::nullopt, "SIGNING_KEY_UNAVAILABLE"},
        {"a folder as the key file", dir_, std::nullopt, "SIGNING_KEY_UNAVAILABLE"},
        {"Ed25519 alone", file("e1", ed), std::nullopt, "ok"},
        {"CR LF after the text", file("e2", ed + "\r\n"), std::nullopt, "ok"},
        {"white space all around", file("e3", "\n\t " + ed + " \n"), std::nullopt, "ok"},
        {"byte-order mark", file("e4", "\xef\xbb\xbf" + ed), std::nullopt, "SIGNING_KEY_INVALID"},
        {"line break inside", file("e5", ed.substr(0, 10) + "\n" + ed.substr(10)), std::nullopt,
         "SIGNING_KEY_INVALID"},
        {"PEM armour", file("e6", "-----BEGIN PRIVATE KEY-----\n" + ed + "\n-----END PRIVATE KEY-----\n"),
         std::nullopt, "SIGNING_KEY_INVALID"},
        {"invalid UTF-8 around", file("e7", "\xff" + ed), std::nullopt, "SIGNING_KEY_INVALID"},
        {"not an Ed25519 key", file("e8", not_ed), std::nullopt, "SIGNING_KEY_INVALID"},
        {"ML-DSA-65 key as the Ed25519 key", file("e9", pq), std::nullopt, "SIGNING_KEY_INVALID"},
        {"version 2 with its own public key", file("e10", ed_v2_right_pub), std::nullopt, "ok"},
        {"version 2 with another public key", file("e11", ed_v2_wrong_pub), std::nullopt,
         "SIGNING_KEY_INVALID"},
        {"hybrid", file("h1", ed), file("h2", pq), "ok"},
        {"hybrid, empty ML-DSA-65 path", file("h3", ed), std::string(), "PQ_SIGNING_KEY_UNAVAILABLE"},
        {"hybrid, Ed25519 DER bad, ML-DSA-65 file missing", file("h4", not_ed), missing(),
         "PQ_SIGNING_KEY_UNAVAILABLE"},
        {"hybrid, Ed25519 not base64, ML-DSA-65 file missing", file("h5", "!"), missing(),
         "SIGNING_KEY_INVALID"},
        {"hybrid, ML-DSA-65 not base64, Ed25519 DER bad", file("h6", not_ed), file("h7", "!"),
         "PQ_SIGNING_KEY_INVALID"},
        {"hybrid, both base64, Ed25519 DER bad", file("h8", not_ed), file("h9", pq), "SIGNING_KEY_INVALID"},
        {"hybrid, ML-DSA-65 seed as a universal OCTET STRING", file("h10", ed), file("h11", pq_universal),
         "PQ_SIGNING_KEY_INVALID"},
        {"hybrid, ML-DSA-65 file with CR LF", file("h12", ed), file("h13", pq + "\r\n"), "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(load_signing_keys_from(c.ed_path, c.pq_path)), c.expected) << c.what;
}

TEST_F(UpdaterCryptoKeyFiles, SignaturesAreDeterministicAndVerify) {
    const std::string ed_path = file("ed", ED_PKCS8);
    const std::string pq_path = file("pq", pq_pkcs8_base64(PQ_SEED) + "\n");
    ::setenv(SIGNING_KEY_VARIABLE, ed_path.c_str(), 1);
    ::unsetenv(PQ_SIGNING_KEY_VARIABLE);
    auto ed_only = load_signing_keys();
    ::setenv(PQ_SIGNING_KEY_VARIABLE, pq_path.c_str(), 1);
    auto hybrid = load_signing_keys();
    ::unsetenv(SIGNING_KEY_VARIABLE);
    ::unsetenv(PQ_SIGNING_KEY_VARIABLE);
    ASSERT_TRUE(ed_only.ok());
    ASSERT_TRUE(hybrid.ok());

    const VerifyKeys both = keys(true);
    for (const SigningKeys* k : {&ed_only.value(), &hybrid.value()}) {
        const SignatureEnvelope a = sign_manifest(MANIFEST, *k);
        const SignatureEnvelope b = sign_manifest(MANIFEST, *k);
        EXPECT_EQ(write_signature_envelope(a).value(), write_signature_envelope(b).value());
        EXPECT_EQ(a.algorithm, k->ml_dsa_65_key ? ALGORITHM_HYBRID : ALGORITHM_ED25519);
        EXPECT_EQ(a.pqSignature.has_value(), k->ml_dsa_65_key != nullptr);
        const std::string env = write_signature_envelope(a).value();
        EXPECT_TRUE(verify_manifest_signature(MANIFEST, env, both).ok());
        std::string flipped = MANIFEST;
        flipped[flipped.find("1.2.3")] = '7';
        EXPECT_EQ(verify_manifest_signature(flipped, env, both).error().text, code::SIGNATURE_INVALID.text);
    }
}
