/*
 * Turns a caught failure, held as an exception_ptr, into the texts used for reporting it: a fixed
 * kind name, the bare message, or both in one line. Each function rethrows the failure and sorts
 * it by the handler that catches it, the resolver's own DnsError and std::system_error being told
 * apart first. Except for failure_is_cancellation, the functions need a non-null pointer, since
 * rethrowing a null one is undefined.
 */
#include "utils/dns_error.h"

#include "utils/os_error.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <system_error>

namespace brinova {

namespace {

std::string quoted(const std::string& text)
{
    // Puts a backslash before quotes and backslashes, so the end of the text stays recognisable:
    // can't becomes 'can\'t'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

const char* kind_name(DnsErrorKind kind)
{
    switch (kind) {
    case DnsErrorKind::value: return "malformed_answer";
    case DnsErrorKind::encoding: return "idna_error";
    case DnsErrorKind::timeout: return "timeout";
    case DnsErrorKind::connection: return "connection_reset";
    case DnsErrorKind::tls: return "tls_error";
    case DnsErrorKind::runtime: return "resolve_failed";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn about a new kind left out.
    return "error";
}

bool is_resolver_category(const std::error_category& category)
{
    return std::string_view(category.name()) == "getaddrinfo";
}

}  // namespace

DnsError::DnsError(DnsErrorKind kind, const std::string& message)
    : std::runtime_error(message), _kind(kind)
{
}

bool failure_is_cancellation(const std::exception_ptr& failure)
{
    // Null means that nothing failed, and it must be sorted out before the rethrow.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string failure_kind_name(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DnsError& e) {
        return kind_name(e.kind());
    } catch (const std::system_error& e) {
        // Library-level and stream-level TLS errors come in two separate categories; both get the
        // one name.
        if (e.code().category() == asio::error::get_ssl_category()
            || e.code().category() == asio::ssl::error::get_stream_category())
            return "tls_error";
        if (is_resolver_category(e.code().category()))
            return "resolver_error";
        // Asio reports socket errors in its own system category, which does not
        // compare equal to std::errc; name them as the operating system's.
        if (std::string_view(e.code().category().name()) == "asio.system")
            return error_kind_name(std::error_code(e.code().value(), std::system_category()));
        return error_kind_name(e.code());
    } catch (...) {
        return "error";
    }
}

std::string failure_message(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DnsError& e) {
        return e.what();
    } catch (const std::system_error& e) {
        // The code's own message is used, as what() may put the thrower's context in front of it.
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string failure_repr(const std::exception_ptr& failure)
{
    // Taken first through a rethrow of its own; the same exception is then rethrown below for its
    // arguments.
    const std::string kind = failure_kind_name(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const DnsError& e) {
        const std::string message = e.what();
        return kind + "(" + (message.empty() ? std::string() : quoted(message)) + ")";
    } catch (const std::system_error& e) {
        // A cancellation carries no useful number or text, so its parentheses stay empty.
        if (e.code() == asio::error::operation_aborted)
            return kind + "()";
        return kind + "(" + std::to_string(e.code().value()) + ", " + quoted(e.code().message()) + ")";
    } catch (const std::exception& e) {
        return kind + "(" + quoted(e.what()) + ")";
    } catch (...) {
        return kind + "()";
    }
}

}  // namespace brinova
