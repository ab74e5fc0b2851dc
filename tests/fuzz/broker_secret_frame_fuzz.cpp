// The secret frame's payload and the secret policy; a payload that passes
// holds only names and values the policy allows.
#include "fuzz_check.h"

#include "protocol.h"
#include "validation.h"

using namespace orvik::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Result<SecretMap> secrets = parse_secret_payload(orvik::fuzz::as_text(data, size));
    if (!secrets) return 0;
    const Status policy = apply_secret_policy(*secrets);
    if (policy) {
        FUZZ_CHECK(secrets->size() <= MAX_SECRETS);
        for (const auto& [name, value] : *secrets) {
            FUZZ_CHECK(!name.empty() && name.size() <= MAX_SECRET_NAME_BYTES);
            FUZZ_CHECK(!value.empty() && value.size() <= MAX_SECRET_VALUE_BYTES);
            FUZZ_CHECK(value.view().find('\0') == std::string_view::npos);
        }
    }
    (void)credential_names_match(*secrets, {"A", "TOKEN"});
    for (const auto& [name, value] : *secrets) {
        (void)is_secret_env_name(name);
        (void)looks_like_secret_value(value.view());
    }
    return 0;
}
