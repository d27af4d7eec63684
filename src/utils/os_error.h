#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace brinova {

// Whether `ec` is the operating-system error `code`, whichever category carries
// it (asio reports socket errors in a category of its own that does not compare
// equal to std::errc).
bool is_errno(const std::error_code& ec, std::errc code);

// A short, fixed name for the kind of an error, the same everywhere in the
// engines' log lines: "timeout", "connection_refused", "connection_reset",
// "network_unreachable", "address_not_available", "os_error", "cancelled", "error".
std::string error_kind_name(const std::error_code& ec);
std::string error_kind_name(std::exception_ptr error);

// "<kind>: <message>" for an escaped error.
std::string describe_error(std::exception_ptr error);

// True when `error` is a cancellation (asio::error::operation_aborted).
bool is_cancellation(std::exception_ptr error);

}  // namespace brinova
