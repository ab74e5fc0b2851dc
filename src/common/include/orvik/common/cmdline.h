// Windows command-line quoting and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::cmdline {

// n backslashes.
std::string backslash_run(std::size_t n);
// Quotes one item so that split_arguments gives it back: always in double
// quotes; a run of n backslashes before a quote becomes 2n+1 and the quote,
// before the end 2n; other backslashes stay.
std::string quote_argument(std::string_view item);
// Every item quoted, joined with one space.
std::string join_quoted(const std::vector<std::string>& items);

// Splits a command line by the rules for a program's argument vector. The
// first word, the program name, ends at the first space or tab outside quotes
// and takes no backslash rule. Returns every word, the program name first
// (an empty line gives no words at all).
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace orvik::cmdline
