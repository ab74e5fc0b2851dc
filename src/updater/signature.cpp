/*
 * Turns the two verification-key variables into parsed public keys and checks a detached signature
 * envelope against manifest bytes. Each key arrives as base64 of a DER SubjectPublicKeyInfo. Its
 * algorithm identifier and key length are checked before the raw key is decoded; the Ed25519 key
 * is required and the ML-DSA-65 key is optional. An envelope is strict JSON that names the
 * algorithm and carries one or two base64 signatures. verify_envelope rebuilds the signed message
 * as the algorithm's domain prefix followed by the manifest bytes and checks each signature over
 * that one buffer, after verify_manifest_signature has parsed the manifest and applied its schema
 * and channel policy.
 */
#include "signature.h"

#include <cstdlib>

#include <orvik/common/base64.h>
#include <orvik/common/json.h>
#include <orvik/common/utf.h>

#include "der.h"
#include "manifest.h"

namespace orvik::updater {
namespace {

// Views the characters of s as unsigned bytes without copying, so the span is valid only while the
// storage behind s is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Surrounding white space is trimmed first, so a trailing newline in the variable does not fail
// the decode; nullopt when what remains is not base64.
std::optional<std::vector<std::uint8_t>> key_der(std::string_view value) {
    return base64::decode(utf::trim_white_space(value));
}

// Nullopt only when the variable is unset; otherwise a view into the environment's own storage,
// with no copy.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

// An unset or non-UTF-8 value is VERIFY_KEY_REQUIRED, unlike the optional ML-DSA-65 key. Every
// later failure is VERIFY_KEY_INVALID: base64, an SPKI that lacks the Ed25519 identifier or key
// length, or key decoding.
Result<ed25519::PublicKey> load_ed25519_key(std::optional<std::string_view> value) {
    if (!value || !utf::is_valid_utf8(*value)) return code::VERIFY_KEY_REQUIRED;
    auto der_bytes = key_der(*value);
    if (!der_bytes) return code::VERIFY_KEY_INVALID;
    auto raw = der::read_subject_public_key_info(*der_bytes, der::OID_ED25519, ed25519::PUBLIC_KEY_BYTES);
    if (!raw) return code::VERIFY_KEY_INVALID;
    auto key = ed25519::PublicKey::decode(*raw);
    if (!key) return code::VERIFY_KEY_INVALID;
    return std::move(*key);
}

// Null when the variable is unset or not valid Unicode.
Result<std::unique_ptr<const ml_dsa_65::PublicKey>> load_ml_dsa_65_key(
    std::optional<std::string_view> value) {
    // A value that is set but fails base64, the ML-DSA-65 SPKI check or key decoding is
    // PQ_VERIFY_KEY_INVALID rather than null, so loading stops instead of going on without the
    // key.
    if (!value || !utf::is_valid_utf8(*value)) return std::unique_ptr<const ml_dsa_65::PublicKey>();
    auto der_bytes = key_der(*value);
    if (!der_bytes) return code::PQ_VERIFY_KEY_INVALID;
    auto raw = der::read_subject_public_key_info(*der_bytes, der::OID_ML_DSA_65, ml_dsa_65::PUBLIC_KEY_BYTES);
    if (!raw) return code::PQ_VERIFY_KEY_INVALID;
    std::unique_ptr<const ml_dsa_65::PublicKey> key = ml_dsa_65::PublicKey::decode(*raw);
    if (!key) return code::PQ_VERIFY_KEY_INVALID;
    return key;
}

}  // namespace

// The Ed25519 value is checked first, so when both values are bad only the Ed25519 error is
// reported.
Result<VerifyKeys> load_verify_keys_from(std::optional<std::string_view> ed25519_value,
                                         std::optional<std::string_view> pq_value) {
    ORVIK_ASSIGN_OR_RETURN(auto ed, load_ed25519_key(ed25519_value));
    ORVIK_ASSIGN_OR_RETURN(auto pq, load_ml_dsa_65_key(pq_value));
    return VerifyKeys{std::move(ed), std::move(pq)};
}

Result<VerifyKeys> load_verify_keys() {
    // The Ed25519 key is settled before the ML-DSA-65 variable is read.
    ORVIK_ASSIGN_OR_RETURN(auto ed, load_ed25519_key(env(VERIFY_KEY_VARIABLE)));
    // An unset ML-DSA-65 variable yields a null key and still succeeds; only a hybrid envelope
    // needs that key later.
    ORVIK_ASSIGN_OR_RETURN(auto pq, load_ml_dsa_65_key(env(PQ_VERIFY_KEY_VARIABLE)));
    return VerifyKeys{std::move(ed), std::move(pq)};
}

std::optional<SignatureEnvelope> read_signature_envelope(std::string_view bytes) {
    // Bytes that are not JSON give nullopt before any field is read.
    auto doc = json::parse(bytes);
    if (!doc) return std::nullopt;
    // The array form holds exactly the three values, the last possibly null.
    if (doc->is_array() && doc->items.size() != 3) return std::nullopt;
    SignatureEnvelope env;
    // algorithm and signature must be present, and pqSignature may be absent. With
    // RefuseUndeclared, any other key makes the whole envelope unreadable.
    if (!json::read_record(*doc,
                           {json::field("algorithm", env.algorithm, json::Need::Required),
                            json::field("signature", env.signature, json::Need::Required),
                            json::field("pqSignature", env.pqSignature)},
                           json::Keys::RefuseUndeclared))
        return std::nullopt;
    return env;
}

Result<std::string> write_signature_envelope(const SignatureEnvelope& envelope) {
    // Every text, including a present pqSignature, must be valid UTF-8 before any JSON is written;
    // an absent pqSignature is simply left out.
    if (!utf::is_valid_utf8(envelope.algorithm) || !utf::is_valid_utf8(envelope.signature) ||
        (envelope.pqSignature && !utf::is_valid_utf8(*envelope.pqSignature)))
        return code::SIGNATURE_SERIALIZE_FAILED;
    // Reserves 64 bytes beyond the signature texts. For example, an Ed25519 envelope with an
    // 88-character signature gets a hint of 152.
    json::Writer w(
        json::Writer::Style::Compact,
        64 + envelope.signature.size() + (envelope.pqSignature ? envelope.pqSignature->size() : 0));
    w.begin_object();
    w.key("algorithm").string(envelope.algorithm);
    w.key("signature").string(envelope.signature);
    if (envelope.pqSignature) w.key("pqSignature").string(*envelope.pqSignature);
    w.end_object();
    return w.take();
}

Status verify_envelope(std::string_view manifest_bytes, std::string_view signature_bytes,
                       const VerifyKeys& keys) {
    auto env = read_signature_envelope(signature_bytes);
    if (!env) return code::SIGNATURE_INVALID;
    // Only the two algorithm names are accepted. Any other string, including a case variant, is
    // SIGNATURE_ALGORITHM_UNSUPPORTED, while an unreadable envelope has already been reported as
    // SIGNATURE_INVALID.
    const bool hybrid = env->algorithm == ALGORITHM_HYBRID;
    if (!hybrid && env->algorithm != ALGORITHM_ED25519) return code::SIGNATURE_ALGORITHM_UNSUPPORTED;
    // pqSignature must be present exactly when the algorithm is hybrid, so an Ed25519 envelope
    // that carries one is refused, and so is a hybrid one that lacks it.
    if (env->pqSignature.has_value() != hybrid) return code::SIGNATURE_INVALID;
    auto ed_sig = base64::decode(env->signature);
    // The decoded Ed25519 signature must be exactly SIGNATURE_BYTES long; a wrong length is
    // refused before verify is called.
    if (!ed_sig || ed_sig->size() != ed25519::SIGNATURE_BYTES) return code::SIGNATURE_INVALID;

    // One buffer of prefix and manifest serves both signatures.
    const std::span<const std::uint8_t> prefix = hybrid
                                                     ? std::span<const std::uint8_t>(HYBRID_MESSAGE_PREFIX)
                                                     : std::span<const std::uint8_t>(ED25519_MESSAGE_PREFIX);
    // For example, a 1000-byte manifest behind the 25-byte Ed25519 prefix gives a 1025-byte
    // message.
    std::vector<std::uint8_t> message;
    message.reserve(prefix.size() + manifest_bytes.size());
    message.insert(message.end(), prefix.begin(), prefix.end());
    const auto m = as_bytes(manifest_bytes);
    message.insert(message.end(), m.begin(), m.end());

    // The Ed25519 signature is checked first, so a hybrid envelope with a bad Ed25519 signature is
    // SIGNATURE_INVALID even when no ML-DSA-65 key is configured.
    if (!keys.ed25519_key.verify(message, *ed_sig)) return code::SIGNATURE_INVALID;
    if (!hybrid) return Status::success();
    // A hybrid envelope is refused, never accepted on Ed25519 alone, when no ML-DSA-65 key was
    // loaded.
    if (!keys.ml_dsa_65_key) return code::PQ_VERIFY_KEY_REQUIRED;
    auto pq_sig = base64::decode(*env->pqSignature);
    // The decoded pqSignature must be exactly ml_dsa_65::SIGNATURE_BYTES long.
    if (!pq_sig || pq_sig->size() != ml_dsa_65::SIGNATURE_BYTES) return code::SIGNATURE_INVALID;
    if (!keys.ml_dsa_65_key->verify(message, *pq_sig)) return code::SIGNATURE_INVALID;
    return Status::success();
}

Result<Manifest> verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                                           const VerifyKeys& keys) {
    // The manifest is parsed from the same bytes that are verified, so the fields returned are the
    // ones the signature covers.
    auto manifest = read_manifest(manifest_bytes);
    if (!manifest) return code::MANIFEST_INVALID;
    // A schema mismatch and a channel other than stable or test both give MANIFEST_POLICY_INVALID,
    // and both are checked before the envelope is read.
    if (manifest->schema != MANIFEST_SCHEMA) return code::MANIFEST_POLICY_INVALID;
    if (manifest->channel != "stable" && manifest->channel != "test") return code::MANIFEST_POLICY_INVALID;
    ORVIK_RETURN_IF_ERROR(verify_envelope(manifest_bytes, signature_bytes, keys));
    return std::move(*manifest);
}

}  // namespace orvik::updater
