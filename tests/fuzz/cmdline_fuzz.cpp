// Command-line splitting: any line splits without fault, and quoted arguments
// (the way the broker and the tray build a line) split back into themselves.
#include "fuzz_check.h"

#include <orvik/common/cmdline.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    const std::vector<std::string> words = orvik::cmdline::split_command_line(text);
    if (text.empty()) FUZZ_CHECK(words.empty());

    // The input's NUL-separated parts as arguments after a plain program name.
    std::vector<std::string> items{"/usr/bin/program"};
    for (std::string_view part : orvik::fuzz::split_nul(text)) items.emplace_back(part);
    const std::vector<std::string> back =
        orvik::cmdline::split_command_line(orvik::cmdline::join_quoted(items));
    FUZZ_CHECK(back == items);

    // One argument quoted on its own ends as one word.
    const std::string one = "p " + orvik::cmdline::quote_argument(text);
    const std::vector<std::string> single = orvik::cmdline::split_command_line(one);
    FUZZ_CHECK(single.size() == 2 && single[1] == text);
    return 0;
}
