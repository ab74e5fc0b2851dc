// The verify-manifest command, run as a process: keys, files, reading,
// schema and channel, envelope and signatures, in the order they are checked.
#include <gtest/gtest.h>

#include "updater_signing_util.h"
#include "updater_test_util.h"

namespace orvik::updater {
namespace {

using namespace testing;

// A minimal accepted manifest with an empty file list. The cases derive their failures from it by
// small text edits.
const std::string GOOD_MANIFEST = R"({
  "schema": "orvik-update-manifest/1",
  "version": "1.2.3",
  "channel": "stable",
  "critical": false,
  "tree_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "files": []
})";

// Each test gets its own folder and two key sets, made from 1 and 2; the second set signs wherever
// a wrong key is needed.
class VerifyManifest : public ::testing::Test {
protected:
    TempDir tmp;
    TestKeys keys = make_keys(1);
    TestKeys other = make_keys(2);

    // Names both key variables on every call; nullopt removes a variable from the child, and the
    // PQ key is left out unless one is given.
    Env env_with(std::optional<std::string> ed, std::optional<std::string> pq = std::nullopt) const {
        return Env{{"ORVIK_UPDATE_VERIFY_KEY", ed}, {"ORVIK_UPDATE_PQ_VERIFY_KEY", pq}};
    }
    Env ed_env() const { return env_with(b64(keys.ed_spki())); }
    Env hybrid_env() const { return env_with(b64(keys.ed_spki()), b64(keys.ml_spki())); }

    // Overwrites m.json and m.json.sig in the test folder on every call, so the cases in one loop
    // cannot mix.
    RunResult verify(const std::string& manifest, const std::string& envelope, const Env& env) {
        write_file(tmp.path() / "m.json", manifest);
        write_file(tmp.path() / "m.json.sig", envelope);
        return run_program(ORVIK_UPDATER_PATH, {"verify-manifest", tmp.str("m.json"), tmp.str("m.json.sig")},
                           env);
    }
};

// A failure is exactly the code and one line feed on standard error, exit 1.
void expect_code(const RunResult& r, std::string_view code, const std::string& what) {
    // An empty code means success: exit 0 and nothing on standard error.
    if (code.empty()) {
        EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
    } else {
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.err, std::string(code) + "\n") << what;
    }
    // Standard output stays empty whatever the outcome.
    EXPECT_EQ(r.out, "") << what;
}

TEST_F(VerifyManifest, KeysAreLoadedFirst) {
    // Keeps the DER well formed while adding NULL parameters: the two enclosing length bytes grow
    // by 2, and 05 00 goes in after the algorithm identifier.
    Bytes null_params = keys.ed_spki();
    null_params[1] += 2;
    null_params[3] += 2;
    null_params.insert(null_params.begin() + 9, {0x05, 0x00});
    Bytes appended = keys.ed_spki();
    appended.push_back(0);
    Bytes short_key = keys.ed_spki();
    // Drops the last key byte and lowers the outer and bit-string lengths, giving a consistent
    // encoding of a 31-byte key.
    short_key.pop_back();
    short_key[1] -= 1;
    short_key[10] -= 1;
    const std::string good = b64(keys.ed_spki());
    struct Case {
        const char* name;
        Env env;
        std::string_view want;
    };
    // A missing variable and one that is not UTF-8 both give VERIFY_KEY_REQUIRED. With two bad
    // keys, the Ed25519 code is reported, and white space around valid keys is accepted.
    const std::vector<Case> cases = {
        {"no key", env_with(std::nullopt), "VERIFY_KEY_REQUIRED"},
        {"key not UTF-8", env_with(std::string("\xff")), "VERIFY_KEY_REQUIRED"},
        {"blank key", env_with(std::string("  ")), "VERIFY_KEY_INVALID"},
        {"NULL parameters", env_with(b64(null_params)), "VERIFY_KEY_INVALID"},
        {"byte appended", env_with(b64(appended)), "VERIFY_KEY_INVALID"},
        {"31-byte key", env_with(b64(short_key)), "VERIFY_KEY_INVALID"},
        {"ML-DSA key in the Ed25519 variable", env_with(b64(keys.ml_spki())), "VERIFY_KEY_INVALID"},
        {"padding left out", env_with(good.substr(0, good.find('='))), "VERIFY_KEY_INVALID"},
        {"both keys bad", env_with(std::string("x"), std::string("y")), "VERIFY_KEY_INVALID"},
        {"empty PQ key", env_with(good, std::string("")), "PQ_VERIFY_KEY_INVALID"},
        {"Ed25519 key in the PQ variable", env_with(good, good), "PQ_VERIFY_KEY_INVALID"},
        {"white space around both keys", env_with(" \n" + good + "\r\n\t", "\n" + b64(keys.ml_spki()) + " "),
         ""},
    };
    for (const Case& c : cases) {
        // Missing files: a key failure must come before any file is opened.
        const std::string_view want = c.want.empty() ? "MANIFEST_UNAVAILABLE" : c.want;
        // A valid key set gets past key loading and stops at the absent manifest instead.
        expect_code(
            run_program(ORVIK_UPDATER_PATH, {"verify-manifest", tmp.str("none"), tmp.str("none.sig")}, c.env),
            want, c.name);
    }
}

TEST_F(VerifyManifest, FilesAreReadWholeAndLinksFollowed) {
    const std::string envelope = ed25519_envelope(keys, GOOD_MANIFEST);
    expect_code(verify(GOOD_MANIFEST, envelope, ed_env()), "", "plain");

    write_file(tmp.path() / "real" / "m.json", GOOD_MANIFEST);
    // A manifest reached through a symbolic link verifies just like the file itself.
    std::filesystem::create_symlink(tmp.path() / "real" / "m.json", tmp.path() / "link.json");
    expect_code(run_program(ORVIK_UPDATER_PATH,
                            {"verify-manifest", tmp.str("link.json"), tmp.str("m.json.sig")}, ed_env()),
                "", "manifest through a link");
    expect_code(run_program(ORVIK_UPDATER_PATH,
                            {"verify-manifest", tmp.str("missing"), tmp.str("m.json.sig")}, ed_env()),
                "MANIFEST_UNAVAILABLE", "missing manifest");
    // A directory at the manifest path counts as unavailable, the same as a missing file.
    expect_code(run_program(ORVIK_UPDATER_PATH, {"verify-manifest", tmp.str("real"), tmp.str("m.json.sig")},
                            ed_env()),
                "MANIFEST_UNAVAILABLE", "manifest is a directory");
    expect_code(
        run_program(ORVIK_UPDATER_PATH, {"verify-manifest", tmp.str("m.json"), tmp.str("missing")}, ed_env()),
        "SIGNATURE_UNAVAILABLE", "missing signature");

    // No size limit here: a manifest above 2 MiB, padded with a skipped key.
    std::string big = GOOD_MANIFEST;
    // Inserted before the last two characters, the line feed and closing brace, so the padding key
    // follows files inside the object: 3,145,728 bytes of p.
    big.insert(big.size() - 2, ",\n  \"padding\": \"" + std::string(3 * 1024 * 1024, 'p') + "\"");
    expect_code(verify(big, ed25519_envelope(keys, big), ed_env()), "", "3 MiB manifest");
}

// The envelope "{" is broken in every case, so each manifest failure shows that it is reported
// before the envelope is read. Only the valid manifest gets as far as SIGNATURE_INVALID.
TEST_F(VerifyManifest, ManifestChecksComeBeforeTheEnvelope) {
    const std::string broken_envelope = "{";
    std::string stable_upper = GOOD_MANIFEST;
    stable_upper.replace(stable_upper.find("stable"), 6, "Stable");
    std::string schema2 = GOOD_MANIFEST;
    schema2.replace(schema2.find("manifest/1"), 10, "manifest/2");
    std::string dup_version = GOOD_MANIFEST;
    // Inserted after the opening brace and line feed, this puts a second version key ahead of the
    // original one.
    dup_version.insert(2, "\"version\": \"1.2.4\",");
    struct Case {
        const char* name;
        std::string manifest;
        std::string_view want;
    };
    // std::string("\0junk", 5) passes the length explicitly, so the NUL byte stays in the text.
    const std::vector<Case> cases = {
        {"not JSON", "{\"schema\"", "MANIFEST_INVALID"},
        {"repeated key", dup_version, "MANIFEST_INVALID"},
        {"empty file", "", "MANIFEST_INVALID"},
        {"NUL byte after the value", GOOD_MANIFEST + std::string("\0junk", 5), "MANIFEST_INVALID"},
        {"schema", schema2, "MANIFEST_POLICY_INVALID"},
        {"channel Stable", stable_upper, "MANIFEST_POLICY_INVALID"},
        {"signature file unreadable as an envelope", GOOD_MANIFEST, "SIGNATURE_INVALID"},
    };
    for (const Case& c : cases) expect_code(verify(c.manifest, broken_envelope, ed_env()), c.want, c.name);
}

TEST_F(VerifyManifest, EnvelopeAndSignatures) {
    const std::string m = GOOD_MANIFEST;
    const std::string ed_sig = b64(ed25519_sign(keys, ed_message(m)));
    const std::string hybrid = hybrid_envelope(keys, m);
    const std::string hybrid_ed_sig = b64(ed25519_sign(keys, hybrid_message(m)));
    const std::string pq_sig = b64(ml_dsa_65::PrivateKey::from_seed(keys.ml_seed)->sign(hybrid_message(m)));
    // Builds an envelope object. pq goes in as raw JSON, so callers pass either null or a quoted
    // string.
    auto env_of = [](const std::string& alg, const std::string& sig,
                     std::optional<std::string> pq = std::nullopt) {
        std::string s = "{\"algorithm\":\"" + alg + "\",\"signature\":\"" + sig + "\"";
        if (pq) s += ",\"pqSignature\":" + *pq;
        return s + "}";
    };
    const Bytes sig_bytes = ed25519_sign(keys, ed_message(m));
    // The Ed25519 signature with its last byte dropped.
    const std::string sig63 = b64(std::span<const std::uint8_t>(sig_bytes).first(63));
    std::string pq_flipped = pq_sig;
    // One base64 character is swapped between A and B, which keeps the text decodable but changes
    // the signature bytes.
    pq_flipped[10] = pq_flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string manifest;
        std::string envelope;
        Env env;
        std::string_view want;
    };
    // With no PQ key, a bad pqSignature still yields PQ_VERIFY_KEY_REQUIRED, but a wrong Ed25519
    // signature yields SIGNATURE_INVALID, so the Ed25519 part is checked before a PQ key is
    // required. The \\n in the C++ text is a JSON escape, so the decoded signature ends in a line
    // feed.
    const std::vector<Case> cases = {
        {"Ed25519", m, env_of("Ed25519", ed_sig), ed_env(), ""},
        {"Ed25519 with a PQ key configured", m, env_of("Ed25519", ed_sig), hybrid_env(), ""},
        {"pqSignature null next to Ed25519", m, env_of("Ed25519", ed_sig, "null"), ed_env(), ""},
        {"array form", m, "[\"Ed25519\",\"" + ed_sig + "\",null]", ed_env(), ""},
        {"hybrid", m, hybrid, hybrid_env(), ""},
        {"extra key", m, "{\"algorithm\":\"Ed25519\",\"signature\":\"" + ed_sig + "\",\"x\":1}", ed_env(),
         "SIGNATURE_INVALID"},
        {"algorithm lower case", m, env_of("ed25519", ed_sig), ed_env(), "SIGNATURE_ALGORITHM_UNSUPPORTED"},
        {"pqSignature text next to Ed25519", m, env_of("Ed25519", ed_sig, "\"" + pq_sig + "\""), hybrid_env(),
         "SIGNATURE_INVALID"},
        {"hybrid without pqSignature", m, env_of("Ed25519-ML-DSA-65", hybrid_ed_sig), hybrid_env(),
         "SIGNATURE_INVALID"},
        {"signature with a line feed", m, env_of("Ed25519", ed_sig + "\\n"), ed_env(), "SIGNATURE_INVALID"},
        {"signature without padding", m, env_of("Ed25519", ed_sig.substr(0, ed_sig.find('='))), ed_env(),
         "SIGNATURE_INVALID"},
        {"signature of 63 bytes", m, env_of("Ed25519", sig63), ed_env(), "SIGNATURE_INVALID"},
        {"signed without prefix", m, env_of("Ed25519", b64(ed25519_sign(keys, bytes_of(m)))), ed_env(),
         "SIGNATURE_INVALID"},
        {"signed with the hybrid prefix", m, env_of("Ed25519", hybrid_ed_sig), ed_env(), "SIGNATURE_INVALID"},
        {"other key", m, ed25519_envelope(other, m), ed_env(), "SIGNATURE_INVALID"},
        {"white space changed", m + " ", env_of("Ed25519", ed_sig), ed_env(), "SIGNATURE_INVALID"},
        {"NUL byte after the envelope", m, env_of("Ed25519", ed_sig) + std::string("\0junk", 5), ed_env(),
         "SIGNATURE_INVALID"},
        {"hybrid without PQ key", m, hybrid, ed_env(), "PQ_VERIFY_KEY_REQUIRED"},
        {"hybrid without PQ key, pq not base64", m, env_of("Ed25519-ML-DSA-65", hybrid_ed_sig, "\"!!\""),
         ed_env(), "PQ_VERIFY_KEY_REQUIRED"},
        {"hybrid, Ed25519 wrong, no PQ key", m, env_of("Ed25519-ML-DSA-65", ed_sig, "\"" + pq_sig + "\""),
         ed_env(), "SIGNATURE_INVALID"},
        {"hybrid, pq changed", m, env_of("Ed25519-ML-DSA-65", hybrid_ed_sig, "\"" + pq_flipped + "\""),
         hybrid_env(), "SIGNATURE_INVALID"},
        {"hybrid, pq not base64", m, env_of("Ed25519-ML-DSA-65", hybrid_ed_sig, "\"!!\""), hybrid_env(),
         "SIGNATURE_INVALID"},
    };
    for (const Case& c : cases) expect_code(verify(c.manifest, c.envelope, c.env), c.want, c.name);
}

TEST_F(VerifyManifest, NoPolicyIsApplied) {
    // A path that the stage command refuses still verifies here.
    std::string m = GOOD_MANIFEST;
    // Writes a file entry with path AUX, a sha256 of x and no chunks; this command checks only the
    // signature over these bytes.
    m.replace(m.find("[]"), 2, R"([{"path":"AUX","size":1,"sha256":"x","executable":false,"chunks":[]}])");
    expect_code(verify(m, ed25519_envelope(keys, m), ed_env()), "", "policy-breaking manifest");
}

}  // namespace
}  // namespace orvik::updater
