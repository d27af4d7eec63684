#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace brinova {

// The kinds of failure that the resolver raises itself. Operating-system errors
// stay std::system_error; everything is named by failure_kind_name().
enum class DnsErrorKind {
    value,       // malformed answer or response ("no A record", "bad doh response", ...)
    encoding,    // IDNA refused the domain
    timeout,     // a time limit ran out
    connection,  // the peer ended the stream early
    tls,         // TLS handshake, certificate or name check failed
    runtime,     // a whole resolution failed (its message joins the attempts' labels)
};

// One failed step of a lookup. A failure without arguments (a plain time-out)
// has an empty message.
class DnsError : public std::runtime_error {
public:
    DnsError(DnsErrorKind kind, const std::string& message);

    DnsErrorKind kind() const noexcept { return _kind; }

private:
    DnsErrorKind _kind;
};

// A server's answer that the name does not exist (NXDOMAIN): a malformed-answer
// failure like any other, that callers may also take as final.
class DnsNameNotFound : public DnsError {
public:
    explicit DnsNameNotFound(const std::string& message)
        : DnsError(DnsErrorKind::value, message)
    {
    }
};

// The one fixed name of a failure's kind, the engines' names where they have
// one (error_kind_name: "timeout", "connection_refused", "connection_reset",
// "network_unreachable", "address_not_available", "os_error", "cancelled",
// "error") and the resolver's own: "malformed_answer", "idna_error",
// "tls_error", "resolve_failed", "resolver_error" (the system resolver's own
// codes).
std::string failure_kind_name(const std::exception_ptr& failure);

// The kind name followed by the failure's arguments in parentheses: texts in
// single quotes, an operating-system error as its number and quoted text.
// "malformed_answer('no A record')", "timeout()", "connection_refused(111, 'Connection refused')".
std::string failure_repr(const std::exception_ptr& failure);

// The failure's message alone ("" for a time-out without one).
std::string failure_message(const std::exception_ptr& failure);

// True when the failure is a cancellation of the waiting coroutine, which is
// never counted as a failed attempt.
bool failure_is_cancellation(const std::exception_ptr& failure);

}  // namespace brinova
