/*
 * Builds and splits command lines under the Windows argument rules, where backslashes are literal
 * except in a run directly before a double quote. quote_argument wraps one item in quotes and
 * doubles such runs. join_quoted joins quoted items with single spaces. split_command_line
 * reverses this, treating the first word as a program name with simpler quoting.
 */
#include "orvik/common/cmdline.h"

namespace orvik::cmdline {

std::string backslash_run(std::size_t n) { return std::string(n, '\\'); }

std::string quote_argument(std::string_view item) {
    std::string out;
    out.reserve(item.size() + 2);
    out.push_back('"');
    // Counts backslashes seen but not yet written, because how they are written depends on the
    // character that follows them.
    std::size_t run = 0;
    for (char c : item) {
        if (c == '\\') {
            ++run;
        } else if (c == '"') {
            // Pending backslashes are doubled, and one more escapes the quote: one backslash then
            // a quote in the item become three backslashes and a quote.
            out.append(backslash_run(2 * run + 1));
            out.push_back('"');
            run = 0;
        } else {
            out.append(backslash_run(run));
            out.push_back(c);
            run = 0;
        }
    }
    // Trailing backslashes are doubled so they cannot escape the closing quote; an empty item
    // gives just two quotes.
    out.append(backslash_run(2 * run));
    out.push_back('"');
    return out;
}

std::string join_quoted(const std::vector<std::string>& items) {
    std::string line;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) line.push_back(' ');
        line.append(quote_argument(items[i]));
    }
    return line;
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    // An empty line gives no words at all, not an empty program name.
    if (line.empty()) return words;
    std::size_t i = 0;
    // The program name: quotes group, no backslash rule.
    {
        std::string name;
        bool quoted = false;
        // In the program name a quote only toggles grouping and is dropped, and backslashes are
        // copied as they are.
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                name.push_back(c);
            }
        }
        // Pushed even when empty, as for a line that starts with a space.
        words.push_back(std::move(name));
    }
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Trailing spaces or tabs end the loop without adding an empty word.
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                // A run before a quote is halved. An odd run also yields a literal quote, which is
                // consumed. An even run leaves the quote to toggle quoting on the next pass. Three
                // backslashes and a quote give one backslash and a quote.
                if (i < line.size() && line[i] == '"') {
                    word.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        word.push_back('"');
                        ++i;
                    }
                } else {
                    // A run not followed by a quote is copied unchanged.
                    word.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes inside a quoted part: one literal quote, still quoted.
                    word.push_back('"');
                    i += 2;
                    continue;
                }
                // A single quote toggles the state and is not kept, so a"b c"d is the one word "ab
                // cd".
                quoted = !quoted;
                ++i;
                continue;
            }
            // Only an unquoted space or tab ends a word; a quote left open runs to the end of the
            // line.
            if (!quoted && (c == ' ' || c == '\t')) break;
            word.push_back(c);
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace orvik::cmdline
