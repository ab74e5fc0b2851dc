// The tray's status file, read from a real data folder: the file reader and
// the text parser agree, and a snapshot written back parses to itself.
#include "fuzz_check.h"

#include "lock_files.h"
#include "tray_ui.h"

#include <orvik/common/utf.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orvik::tray;

namespace {
// The folder is made once per process; only the status file inside it changes between runs.
const std::string& data_dir() {
    static const std::string dir = [] { return orvik::fuzz::scratch_dir("tray"); }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    {
        // The input bytes are written unchanged, so the file reader sees exactly the text the
        // parser gets.
        const std::string path = data_dir() + "/" + std::string(STATUS_FILE_NAME);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
        FUZZ_CHECK(std::fclose(f) == 0);
    }
    const std::optional<StatusSnapshot> from_file = read_status_file(data_dir());
    // Invalid UTF-8 or a file over STATUS_FILE_MAX_BYTES must be refused by the file reader, and
    // the text parser is then not consulted.
    if (!orvik::utf::is_valid_utf8(text) || size > STATUS_FILE_MAX_BYTES) {
        FUZZ_CHECK(!from_file);
        return 0;
    }
    const std::optional<StatusSnapshot> parsed = parse_status_text(text);
    // Otherwise both readers accept or refuse together.
    FUZZ_CHECK(parsed.has_value() == from_file.has_value());
    if (!parsed) return 0;
    // A total item count, when present, is never below the indexed count.
    FUZZ_CHECK(!parsed->total_items || *parsed->total_items >= parsed->indexed_items);

    // The parsed snapshot is rewritten as key=value lines, with totalItems only when present;
    // parsing that text must give back the same four fields.
    std::string again = "activeSources=" + std::to_string(parsed->active_sources) +
                        "\nindexedItems=" + std::to_string(parsed->indexed_items) +
                        "\nupdatedAtEpochMs=" + std::to_string(parsed->updated_at_epoch_ms) + "\n";
    if (parsed->total_items) again += "totalItems=" + std::to_string(*parsed->total_items) + "\n";
    const std::optional<StatusSnapshot> back = parse_status_text(again);
    FUZZ_CHECK(back && back->active_sources == parsed->active_sources &&
               back->indexed_items == parsed->indexed_items &&
               back->updated_at_epoch_ms == parsed->updated_at_epoch_ms &&
               back->total_items == parsed->total_items);
    for (const UiLanguage lang : {UiLanguage::English, UiLanguage::Serbian}) {
        // Each language must format the parsed snapshot into valid UTF-8, with the first input
        // byte as the numeric argument.
        FUZZ_CHECK(orvik::utf::is_valid_utf8(format_status_line(lang, data[0], parsed)));
    }
    return 0;
}
