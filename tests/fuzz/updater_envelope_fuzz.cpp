// The signature envelope against a fixed manifest: the reader's round trip,
// and verification with both key sets; only the envelope that the packager
// itself made verifies.
#include "updater_keys.h"

#include <orvik/common/base64.h>

using namespace orvik::updater;

namespace {
constexpr std::string_view MANIFEST = "{\n  \"schema\": \"orvik-update-manifest/1\"\n}";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& keys = orvik::fuzz::updater_keys();
    static const std::string genuine = *write_signature_envelope(sign_manifest(MANIFEST, keys.signing));
    static const bool checked = [] {
        FUZZ_CHECK(verify_envelope(MANIFEST, genuine, *orvik::fuzz::updater_keys().hybrid).ok());
        return true;
    }();
    (void)checked;

    const std::string_view text = orvik::fuzz::as_text(data, size);
    if (const std::optional<SignatureEnvelope> env = read_signature_envelope(text)) {
        const Result<std::string> out = write_signature_envelope(*env);
        FUZZ_CHECK(out.ok());
        const std::optional<SignatureEnvelope> again = read_signature_envelope(*out);
        FUZZ_CHECK(again && again->algorithm == env->algorithm && again->signature == env->signature &&
                   again->pqSignature == env->pqSignature);
    }
    const Status hybrid = verify_envelope(MANIFEST, text, *keys.hybrid);
    const Status ed_only = verify_envelope(MANIFEST, text, *keys.ed_only);
    if (hybrid.ok()) {
        // The signatures are the genuine ones (only the envelope's form may differ).
        const auto env = read_signature_envelope(text);
        const auto real = read_signature_envelope(genuine);
        FUZZ_CHECK(env && env->signature == real->signature && env->pqSignature == real->pqSignature);
    }
    (void)ed_only;
    (void)verify_manifest_signature(MANIFEST, text, *keys.hybrid);
    return 0;
}
