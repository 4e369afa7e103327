// The quillbay_domain resource's pieces that other code (and its tests) look at directly.
#pragma once

#include <string>
#include <vector>

namespace provider {

// Whether two nameserver lists name the same servers. The order, letter case and one trailing
// dot do not matter, blanks do; a name given twice must be given twice in both lists.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace provider
