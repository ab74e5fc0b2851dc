// Request validation with secrets: a request and a secret payload from one
// input (cut at the first NUL), both checks run on whatever parses.
#include "fuzz_check.h"

#include "protocol.h"
#include "validation.h"

using namespace orvik::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = orvik::fuzz::split_nul(orvik::fuzz::as_text(data, size), 2);
    std::optional<BrokerRequest> request = parse_request_text(parts[0]);
    if (!request) return 0;
    SecretMap secrets;
    if (parts.size() > 1) {
        Result<SecretMap> parsed = parse_secret_payload(parts[1]);
        if (parsed) secrets = std::move(*parsed);
    }
    (void)validate_launch_request(*request, secrets);
    (void)validate_exec_request(*request, secrets);
    // The path helpers on the request's own texts.
    std::visit(
        [](const auto& r) {
            (void)reject_redirected_components(r.executable);
            (void)canonical_roots(r.allowed_read_roots);
            for (const std::string& root : r.allowed_read_roots) {
                (void)validate_directory(root);
                (void)path_starts_with(r.executable, root);
            }
        },
        *request);
    return 0;
}
