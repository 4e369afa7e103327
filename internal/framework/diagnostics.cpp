/*
 * Builds the text in one pass over the steps; a dot precedes a name unless it comes first, so a,
 * b, 0 give a.b[0].
 */
#include "framework/diagnostics.h"

namespace framework {

std::string Path::String() const {
  std::string out;
  for (const auto& s : steps_) {
    switch (s.index()) {
      case 0:
        if (!out.empty()) out += '.';
        out += std::get<0>(s);
        break;
      case 1: out += "[\"" + std::get<1>(s).first + "\"]"; break;
      case 2: out += "[" + std::to_string(std::get<2>(s)) + "]"; break;
    }
  }
  return out;
}

}  // namespace framework
