// Release versions and the chunk base URL: a parsed version written plainly
// parses to itself, and a normalized URL normalizes to itself.
#include "fuzz_check.h"

#include "manifest.h"
#include "stager.h"

#include <string>

using namespace orvik::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    if (const Result<Version> v = parse_version(text)) {
        const std::string plain =
            std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
        const Result<Version> again = parse_version(plain);
        FUZZ_CHECK(again.ok() && *again == *v);
    }
    if (const Result<std::string> url = normalize_chunk_base_url(text)) {
        FUZZ_CHECK(url->starts_with("https://") && url->ends_with("/"));
        const Result<std::string> again = normalize_chunk_base_url(*url);
        FUZZ_CHECK(again.ok() && *again == *url);
    }
    (void)validate_manifest_path(text);
    return 0;
}
