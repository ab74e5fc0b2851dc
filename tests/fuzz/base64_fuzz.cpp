// Strict base64: what decodes encodes back to the same text, and any bytes
// encode to a text that decodes back to them.
#include "fuzz_check.h"

#include <orvik/common/base64.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    if (const auto bytes = orvik::base64::decode(text)) {
        FUZZ_CHECK(orvik::base64::encode(*bytes) == text);
        FUZZ_CHECK(bytes->size() == text.size() / 4 * 3 - (text.ends_with("==")  ? 2
                                                           : text.ends_with("=") ? 1
                                                                                 : 0));
    }
    const std::string encoded = orvik::base64::encode({data, size});
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    const auto back = orvik::base64::decode(encoded);
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size);
    return 0;
}
