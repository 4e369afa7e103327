// Tiny helpers the unit tests share.
#pragma once

#include <initializer_list>
#include <string>

namespace unit {

// A string of the given bytes: bytes({0x92, 0xc0}).
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

}  // namespace unit
