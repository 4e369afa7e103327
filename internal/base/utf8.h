// UTF-8 as Go reads it: one decoder for every place that has to take text apart or repair it.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char32_t kReplacementRune = 0xFFFD;

// The code point of the UTF-8 sequence at s[i] and its length in width. A byte that does not
// start a valid sequence (overlong forms, surrogates and values past U+10FFFF included) reads as
// U+FFFD of width 1, as in Go; a U+FFFD written in the text has width 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t& width);
// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);
// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace base
