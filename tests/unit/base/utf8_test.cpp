/*
 * Runs ValidUTF8 over a table of inputs: each byte that belongs to no valid sequence comes back as
 * its own U+FFFD, and valid text, an embedded NUL included, passes unchanged.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(ValidUTF8, ReplacesEachByteOutsideAValidSequence) {
  const std::string r = "\xef\xbf\xbd";
  // clang-format off
  struct Case {
    // The number of replacements matters: a three-byte sequence cut short after two bytes gives
    // two of them, not one.
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", r},
      {"a\xc3", "a" + r},
      {"\xc0\xaf", r + r},                      // overlong '/'
      {"\xe0\x80\xaf", r + r + r},              // overlong '/'
      {"\xed\xa0\x80", r + r + r},              // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
      {"\xe2\x82x", r + r + "x"},               // cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(ValidUTF8(tc.in), tc.out);
  }
}

}  // namespace
}  // namespace base
