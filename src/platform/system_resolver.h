#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace brinova::platform {

// The operating system's resolver, not bound to any adapter: the IPv4 stream
// addresses of `host` as dotted texts, in the order the system gives them.
// A host that is four dotted decimal numbers is read as decimal (leading zeros
// never make it octal). Blocks; call it on a worker thread. Fails with
// std::system_error in resolver_error_category() (or the system's category).
std::vector<std::string> resolve_ipv4_stream_addresses(const std::string& host);

// Category of the system resolver's own error codes; its name() is "getaddrinfo".
const std::error_category& resolver_error_category();

// Whether a failure of resolve_ipv4_stream_addresses is the resolver's answer
// that the name has no (IPv4) address, as opposed to a resolver that could not
// reach its servers, failed or ran out of time.
bool is_name_not_found(const std::error_code& error);

}  // namespace brinova::platform
