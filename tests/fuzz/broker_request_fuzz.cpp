// The broker's request line: either record form, then the checks a request
// passes before anything is created (they only read the file system).
#include "fuzz_check.h"

#include "protocol.h"
#include "validation.h"

#include <orvik/common/utf.h>

using namespace orvik::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    std::optional<BrokerRequest> request = parse_request_text(text);
    if (!request) return 0;
    FUZZ_CHECK(orvik::utf::is_valid_utf8(text));
    const SecretMap none;
    const Status launch = validate_launch_request(*request, none);
    const Status exec = validate_exec_request(*request, none);
    // Each check takes only its own kind of request.
    if (std::holds_alternative<LaunchRequest>(*request)) {
        FUZZ_CHECK(!exec);
        (void)default_working_directory(std::get<LaunchRequest>(*request));
    } else {
        FUZZ_CHECK(!launch);
    }
    return 0;
}
