// The grant ledger file: what reads as records writes back to bytes that read
// as the same records, and the file reader gives the same as the text parser.
#include "fuzz_check.h"

#include "ledger.h"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

using namespace orvik::broker;

namespace {
const std::string& ledger_path() {
    static const std::string path = [] { return orvik::fuzz::scratch_dir("ledger") + "/grants.json"; }();
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    const std::optional<std::vector<GrantRecord>> records = parse_grant_records(text);
    if (records) {
        const std::optional<std::string> bytes = serialize_grant_records(*records);
        FUZZ_CHECK(bytes.has_value());
        const std::optional<std::vector<GrantRecord>> again = parse_grant_records(*bytes);
        FUZZ_CHECK(again && *again == *records);
        FUZZ_CHECK(serialize_grant_records(*again) == bytes);
    }
    {
        std::ofstream f(ledger_path(), std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const Result<std::vector<GrantRecord>> from_file = read_grant_ledger(ledger_path());
    if (records && size <= MAX_GRANT_LEDGER_BYTES) FUZZ_CHECK(from_file && *from_file == *records);
    if (from_file) FUZZ_CHECK(records || from_file->empty());
    return 0;
}
