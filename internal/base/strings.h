// Text and number helpers in one place, each as Go's standard library has it, so that the
// client, the plugin layer and the provider compare, trim, fold and quote text alike.
//
// The Ascii* helpers touch only the ASCII letters and blanks and leave every other byte as it
// is: for protocol texts (header values, JSON keys) that are ASCII by definition. The others
// follow Unicode the way Go's strings, unicode and strconv packages do, from tables generated
// out of the Unicode Character Database (unicode_tables.h): no locale is consulted, so the
// answers are the same on every machine. Bytes that are not valid UTF-8 read as U+FFFD, as in Go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// ---- ASCII only ----

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal when A-Z and a-z are taken as one; every other byte must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// ---- Unicode, as Go ----

// strings.ToLower and strings.ToUpper: each code point by its simple case mapping; an invalid
// byte becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// strings.EqualFold: equal under simple Unicode case folding ("K", "k" and the Kelvin sign are
// one letter; "ß" and "SS" are not).
bool EqualFold(std::string_view a, std::string_view b);
// strings.TrimSpace: s without the Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// unicode.ToLower, unicode.ToUpper, unicode.SimpleFold (the next code point of r's case
// folding orbit, wrapping round to the smallest), unicode.IsSpace and unicode.IsPrint (letters,
// marks, numbers, punctuation, symbols and the ASCII space; never an unassigned code point).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t SimpleFold(char32_t r);
bool IsSpace(char32_t r);
bool IsPrint(char32_t r);

// strconv.Quote (the %q of a format): s in double quotes, with a backslash before a double quote
// or a backslash, \a \b \f \n \r \t \v, \x and two hex digits for other control characters and
// for bytes that are not UTF-8, \u or \U for other code points that are not printable.
std::string Quote(std::string_view s);

// ---- numbers ----

// strconv.ParseInt(s, 10, 64): an optional + or - and decimal digits, nothing else (no blanks,
// no underscores), within int64; none otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace base
