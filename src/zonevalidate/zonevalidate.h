#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mhaven::zonevalidate {

// The single validator and normaliser of zone names: returns the name in lower case without its
// trailing dot, or the reason it cannot be placed in the zones file or on an rndc command line.
Result<std::string> Normalize(std::string_view zone);

}  // namespace mhaven::zonevalidate
