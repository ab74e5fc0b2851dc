// Turns UTF-16 bytes into UTF-8 block by block: a byte or a high surrogate at
// the end of one block waits for the next. Ill-formed units become U+FFFD.
#pragma once

#include <cstddef>

namespace orvik::fs {

class Utf16Decoder {
public:
    explicit Utf16Decoder(bool little) : little_(little) {}

    // Most bytes that n more input bytes can add.
    static constexpr std::size_t max_output(std::size_t n) { return n / 2 * 3 + 16; }

    // Writes the UTF-8 form of n more bytes at out; gives the end of what it wrote.
    char* decode(const unsigned char* p, std::size_t n, char* out);
    // At the end of the file: what still waits is ill-formed.
    char* finish(char* out);

private:
    static char* replacement(char* out);
    char* unit(unsigned u, char* out);

    bool little_;
    bool have_byte_ = false;
    unsigned byte_ = 0;
    unsigned high_ = 0;
};

}  // namespace orvik::fs
