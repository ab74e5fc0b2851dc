/*
 * Loads the packager's private keys from files named by environment variables and signs manifest
 * bytes with them. Each file holds base64 of DER. Its text is read into a self-wiping buffer and
 * decoded into wiping bytes, and then the Ed25519 private key, with its optional embedded public
 * key, or the ML-DSA-65 seed is parsed. Giving a second path switches to the hybrid form, and
 * sign_manifest picks the message prefix and algorithm name from whether an ML-DSA-65 key was
 * loaded, matching what verify_envelope expects.
 */
#include "signing.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <orvik/common/base64.h>
#include <orvik/common/utf.h>
#include <orvik/platform/unique_fd.h>

#include "der.h"

namespace orvik::updater {
namespace {

// The whole file, in a buffer that wipes itself: it holds the key's text (so
// not the platform's read_up_to, whose string would leave copies behind).
std::optional<WipingChars> read_whole_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor that reads the key out of any program the process later
    // executes.
    const platform::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::nullopt;
    WipingChars buf(4096);
    std::size_t have = 0;
    for (;;) {
        // The buffer starts at 4096 bytes and doubles whenever it is full. A 10000-byte file grows
        // it to 8192 and then 16384, and the final resize trims it to the 10000 bytes read.
        if (have == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(f.get(), buf.data() + have, buf.size() - have);
        if (n < 0) {
            // An interrupted read is retried; any other read error makes the whole file
            // unavailable.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    buf.resize(have);
    return buf;
}

std::optional<ed25519::PrivateKey> decode_ed25519(const WipingBytes& der_bytes) {
    auto parsed = der::read_ed25519_private_key(der_bytes);
    if (!parsed) return std::nullopt;
    auto key = ed25519::PrivateKey::from_seed(parsed->seed);
    if (!key) return std::nullopt;
    // When the DER also carries a public key, it must equal the one derived from the seed, or the
    // key is refused.
    if (parsed->public_key && !std::equal(parsed->public_key->begin(), parsed->public_key->end(),
                                          key->public_key().begin(), key->public_key().end()))
        return std::nullopt;
    return key;
}

// Only the seed is read from the DER; a null from_seed result is reported by the caller as
// PQ_SIGNING_KEY_INVALID.
std::unique_ptr<ml_dsa_65::PrivateKey> decode_ml_dsa_65(const WipingBytes& der_bytes) {
    auto seed = der::read_ml_dsa_65_seed(der_bytes);
    if (!seed) return nullptr;
    return ml_dsa_65::PrivateKey::from_seed(*seed);
}

std::optional<std::string> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<WipingBytes> key_file_der(std::string_view file_text) {
    // Lossy decoding means invalid UTF-8 never fails here; only the base64 step can fail. The
    // intermediate text is wiped, and so is the decoded vector across its whole capacity, after
    // its bytes move into wiping storage.
    std::string text = utf::decode_lossy(file_text);
    auto decoded = base64::decode(utf::trim_white_space(text));
    wipe_string(text);
    if (!decoded) return std::nullopt;
    WipingBytes out(decoded->begin(), decoded->end());
    secure_wipe(decoded->data(), decoded->capacity());
    return out;
}

Result<SigningKeys> load_signing_keys_from(std::optional<std::string> ed25519_path,
                                           std::optional<std::string> pq_path) {
    // Without an Ed25519 path nothing is read, even when a PQ path is given.
    if (!ed25519_path) return code::SIGNING_KEY_REQUIRED;
    std::optional<WipingBytes> ed_der;
    {
        // The block ends the file text's lifetime, and with it the text, before the next step.
        auto text = read_whole_file(*ed25519_path);
        if (!text) return code::SIGNING_KEY_UNAVAILABLE;
        ed_der = key_file_der(std::string_view(text->data(), text->size()));
        if (!ed_der) return code::SIGNING_KEY_INVALID;
    }
    SigningKeys keys;
    // Without a PQ path the keys are Ed25519 alone, and sign_manifest produces the Ed25519 form.
    if (!pq_path) {
        keys.ed25519_key = decode_ed25519(*ed_der);
        if (!keys.ed25519_key) return code::SIGNING_KEY_INVALID;
        return keys;
    }
    // Hybrid: both files are read and decoded from base64 before either DER.
    std::optional<WipingBytes> pq_der;
    {
        auto text = read_whole_file(*pq_path);
        if (!text) return code::PQ_SIGNING_KEY_UNAVAILABLE;
        pq_der = key_file_der(std::string_view(text->data(), text->size()));
        if (!pq_der) return code::PQ_SIGNING_KEY_INVALID;
    }
    // Because of that order, a hybrid setup whose PQ file is unreadable or not base64 reports that
    // error ahead of an invalid Ed25519 DER.
    keys.ed25519_key = decode_ed25519(*ed_der);
    if (!keys.ed25519_key) return code::SIGNING_KEY_INVALID;
    keys.ml_dsa_65_key = decode_ml_dsa_65(*pq_der);
    if (!keys.ml_dsa_65_key) return code::PQ_SIGNING_KEY_INVALID;
    return keys;
}

Result<SigningKeys> load_signing_keys() {
    return load_signing_keys_from(env_path(SIGNING_KEY_VARIABLE), env_path(PQ_SIGNING_KEY_VARIABLE));
}

SignatureEnvelope sign_manifest(std::span<const std::uint8_t> manifest_bytes, const SigningKeys& keys) {
    // The presence of the ML-DSA-65 key alone picks the hybrid algorithm, the hybrid prefix and
    // the second signature.
    const bool hybrid = keys.ml_dsa_65_key != nullptr;
    const std::span<const std::uint8_t> prefix = hybrid
                                                     ? std::span<const std::uint8_t>(HYBRID_MESSAGE_PREFIX)
                                                     : std::span<const std::uint8_t>(ED25519_MESSAGE_PREFIX);
    std::vector<std::uint8_t> message;
    message.reserve(prefix.size() + manifest_bytes.size());
    message.insert(message.end(), prefix.begin(), prefix.end());
    message.insert(message.end(), manifest_bytes.begin(), manifest_bytes.end());

    SignatureEnvelope env;
    env.algorithm = hybrid ? ALGORITHM_HYBRID : ALGORITHM_ED25519;
    // Expects ed25519_key to be set, which load_signing_keys_from ensures on every successful
    // return.
    env.signature = base64::encode(keys.ed25519_key->sign(message));
    if (hybrid) env.pqSignature = base64::encode(keys.ml_dsa_65_key->sign(message));
    return env;
}

// Reinterprets the characters as bytes without copying, so the exact bytes given are signed.
SignatureEnvelope sign_manifest(std::string_view manifest_bytes, const SigningKeys& keys) {
    return sign_manifest(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()),
                                      manifest_bytes.size()),
        keys);
}

}  // namespace orvik::updater
