// The text and number helpers against what Go's strings, unicode and strconv packages answer
// (Go 1.21 to 1.24, Unicode 15.0), ASCII-only variants beside them.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace base {
namespace {

TEST(Strings, LowerAndUpperCase) {
  // clang-format off
  struct Case {
    std::string in, lower, upper, asciiLower;
  } cases[] = {
      {"AbC123_", "abc123_", "ABC123_", "abc123_"},
      {"ÀÉÎ ÑØ", "àéî ñø", "ÀÉÎ ÑØ", "ÀÉÎ ÑØ"},
      {"ΣΑΣ ς", "σασ ς", "ΣΑΣ Σ", "ΣΑΣ ς"},               // simple mappings: no final sigma
      {"\xc4\xb0X", "ix", "\xc4\xb0X", "\xc4\xb0x"},  // İ lowers to i, one byte
      {"\xc4\xb1", "\xc4\xb1", "I", "\xc4\xb1"},           // dotless ı uppers to I
      {"\xc3\x9f", "\xc3\x9f", "\xc3\x9f", "\xc3\x9f"},    // ß has no one-letter upper case
      {"n\xc5\xbf", "n\xc5\xbf", "NS", "n\xc5\xbf"},       // long s uppers to S
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa", "\xe2\x84\xaa"},  // Kelvin sign lowers to k
      {"\xe2\x92\xb6", "\xe2\x93\x90", "\xe2\x92\xb6", "\xe2\x92\xb6"},  // circled A, a symbol with case
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", "\xf0\x90\x90\x80"},  // Deseret, 4 bytes
      {"\xcd\xb8Q", "\xcd\xb8q", "\xcd\xb8Q", "\xcd\xb8q"},  // U+0378 is unassigned: left alone
      {"A\xffZ", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ", "a\xffz"},  // not UTF-8: U+FFFD
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(AsciiLower(c.in), c.asciiLower) << c.in;
  }
  EXPECT_EQ(AsciiUpper("a\xc3\xa9z"), "A\xc3\xa9Z");
}

TEST(Strings, EqualFold) {
  // clang-format off
  struct Case {
    std::string a, b;
    bool fold, asciiFold;
  } cases[] = {
      {"abc", "abc", true, true},
      {"123abc", "123ABC", true, true},
      {"utf-8", "US-ASCII", false, false},
      {"abc", "abcd", false, false},
      {"αβδ", "ΑΒΔ", true, false},
      {"abcdefghijk", "abcdefghij\xe2\x84\xaa", true, false},   // Kelvin sign folds with k and K
      {"abcdefghijkz", "abcdefghij\xe2\x84\xaay", false, false},
      {"s", "\xc5\xbf", true, false},                             // s, S and long s are one orbit
      {"\xc3\x9f", "\xe1\xba\x9e", true, false},                  // ß and capital ẞ
      {"\xc3\x9f", "SS", false, false},                           // no multi-letter folding
      {"\xc4\xb1", "I", false, false},                            // dotless ı is not I
      {"\xc4\xb0", "i", false, false},
      {"\xcf\x83", "\xcf\x82", true, false},                      // σ and ς
      {"\xce\xa3", "\xcf\x82", true, false},                      // Σ and ς
      {"\xe1\xb2\x80", "\xd0\x92", true, false},                  // Cyrillic rounded ve, a four-letter orbit
      {"\xff", "\xfe", true, false},                              // both read as U+FFFD
      {"a\xff", "a", false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.fold) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.fold) << c.b << " ~ " << c.a;
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.asciiFold) << c.a << " ~ " << c.b;
  }
}

// Every code point's folding orbit is a cycle that climbs to its largest member, wraps round to
// its smallest and comes back: what EqualFold's walk relies on to end and to find every member.
TEST(Strings, EveryFoldingOrbitClosesInOrder) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    char32_t x = r;
    int wraps = 0, steps = 0;
    do {
      char32_t next = SimpleFold(x);
      if (next <= x) ++wraps;
      x = next;
      ++steps;
    } while (x != r && steps < 8);
    ASSERT_EQ(x, r) << std::hex << uint32_t(r);
    ASSERT_LE(wraps, 1) << std::hex << uint32_t(r);
  }
  EXPECT_EQ(SimpleFold('A'), U'a');
  EXPECT_EQ(SimpleFold('a'), U'A');
  EXPECT_EQ(SimpleFold('K'), U'k');
  EXPECT_EQ(SimpleFold('k'), U'\u212A');
  EXPECT_EQ(SimpleFold(U'\u212A'), U'K');
  EXPECT_EQ(SimpleFold('1'), U'1');
  EXPECT_EQ(SimpleFold(0x110000), char32_t(0x110000));
}

TEST(Strings, TrimSpace) {
  // clang-format off
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"", ""},
      {" \t ", ""},
      {"\xe3\x80\x80x\xc2\xa0", "x"},               // ideographic and no-break spaces
      {"\xc2\x85x\xe2\x80\xa8", "x"},               // next line, line separator
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {" x\xff ", "x\xff"},                          // an invalid byte is not space
      {"\x85x", "\x85x"},                            // 0x85 alone is not UTF-8, so not next line
      {" a \xe3\x80\x80", "a"},
      {"\xe3\x80\x80 a b ", "a b"},
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Strings, Quote) {
  // clang-format off
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x7f", "\"\\x7f\""},
      {"\xc2\x85", "\"\\u0085\""},                   // a C1 control character
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays
      {"\xff", "\"\\xff\""},                          // not UTF-8
      {"\xc2\xa0", "\"\\u00a0\""},                    // no-break space is not printable
      {"\xc2\xad", "\"\\u00ad\""},                    // soft hyphen, a format character
      {"\xe2\x80\x8b", "\"\\u200b\""},                // zero-width space
      {"\xcd\xb8", "\"\\u0378\""},                    // unassigned
      {"\xee\x80\x80", "\"\\ue000\""},                // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD written out is a symbol
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},        // language tag
      {"\xf0\xaf\xbf\xbf", "\"\\U0002ffff\""},        // unassigned, beyond the BMP
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji stays
      {"\xf0\x9f\x9b\x9c", "\"\xf0\x9f\x9b\x9c\""},   // assigned in Unicode 15.0
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(Strings, ParseInt64) {
  // clang-format off
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"+42", 42}, {"-42", -42}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
      {"1e3", std::nullopt}, {"\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
