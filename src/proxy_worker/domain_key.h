#pragma once

#include <string>
#include <string_view>

namespace brinova {

// A domain as a cache key: all trailing dots removed, then lower-cased
// (Unicode letters too), so "Example.COM." and "example.com" are one key.
std::string normalise_domain(std::string_view domain);

}  // namespace brinova
