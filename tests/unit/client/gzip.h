// gzip members made in memory, for the tests of what the transport decodes.
#pragma once

#include <string>

namespace testgzip {

// data as one gzip member, at the best compression.
std::string Gzip(const std::string& data);

}  // namespace testgzip
