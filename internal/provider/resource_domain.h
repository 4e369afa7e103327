// quillbay_domain: a domain of the account, registered with credit or adopted when already there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/resource.h"

namespace provider {

std::unique_ptr<framework::Resource> NewDomainResource();

// Whether two nameserver lists name the same servers. The order, letter case and one trailing
// dot do not matter, blanks do; a name given twice must be given twice in both lists.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace provider
