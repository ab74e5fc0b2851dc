// The staging directory's seal: what reads writes back and reads the same.
#include "fuzz_check.h"

#include "manifest.h"
#include "staged_verify.h"

using namespace orvik::updater;

// A seal that reads must write back without error, and that text must read again to a seal with
// the same schema, both SHA-256 fields, version and channel; inputs that do not read are skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<VerifiedSeal> seal = read_seal(orvik::fuzz::as_text(data, size));
    if (!seal) return 0;
    const Result<std::string> out = write_seal_json(*seal);
    FUZZ_CHECK(out.ok());
    const std::optional<VerifiedSeal> again = read_seal(*out);
    FUZZ_CHECK(again && again->schema == seal->schema && again->manifest_sha256 == seal->manifest_sha256 &&
               again->tree_sha256 == seal->tree_sha256 && again->version == seal->version &&
               again->channel == seal->channel);
    return 0;
}
