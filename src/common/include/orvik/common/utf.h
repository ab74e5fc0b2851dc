// UTF-8 and UTF-16 helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::utf {

bool is_valid_utf8(std::string_view s);
// Every maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes);
// Length of the longest prefix of s, at most max bytes, that does not end inside
// a UTF-8 sequence (s is assumed valid UTF-8).
std::size_t char_boundary_at_most(std::string_view s, std::size_t max);

// Decodes the code point at s[i]; returns it and advances i. s must be valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// UTF-8 to UTF-16 (s must be valid UTF-8).
std::u16string to_utf16(std::string_view s);
// Strict: unpaired surrogates fail.
std::optional<std::string> from_utf16_strict(std::u16string_view s);
// Lossy: every unpaired surrogate becomes U+FFFD.
std::string from_utf16_lossy(std::u16string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Trims White_Space characters from both ends (s must be valid UTF-8).
std::string_view trim_white_space(std::string_view s);
bool is_blank(std::string_view s);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace orvik::utf
