/*
 * Turns errors from asio and the standard library into short fixed words for the log, and tells a
 * cancellation from a failure. The overloads that take an exception pointer rethrow it to learn
 * its type; a std::system_error passes its code on to the error_code overload, where the kind is
 * chosen.
 */
#include "utils/os_error.h"

#include <asio/error.hpp>

namespace brinova {

bool is_errno(const std::error_code& ec, std::errc code)
{
    if (!ec)
        return false;
    const auto& category = ec.category();
    // std::errc enumerators have the values of the errno macros, so within these categories the
    // bare numbers are compared. Other categories go through the standard's own equivalence below.
    if (category == asio::error::get_system_category() || category == std::system_category() ||
        category == std::generic_category())
        return ec.value() == static_cast<int>(code);
    return ec == code;
}

std::string error_kind_name(const std::error_code& ec)
{
    if (ec == asio::error::operation_aborted)
        return "cancelled";
    if (ec == asio::error::timed_out || is_errno(ec, std::errc::timed_out))
        return "timeout";
    if (is_errno(ec, std::errc::connection_refused))
        return "connection_refused";
    // End of file is the peer closing the stream. asio keeps it in a category apart from the
    // system errors, so it is compared directly.
    if (is_errno(ec, std::errc::connection_reset) || ec == asio::error::eof)
        return "connection_reset";
    if (is_errno(ec, std::errc::network_unreachable) || is_errno(ec, std::errc::host_unreachable) ||
        is_errno(ec, std::errc::network_down))
        return "network_unreachable";
    // The adapter no longer holds its address: a link failure too, but not an
    // unreachable network, and the log says which.
    if (is_errno(ec, std::errc::address_not_available))
        return "address_not_available";
    return "os_error";
}

std::string error_kind_name(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return error_kind_name(e.code());
    } catch (const std::exception&) {
        return "error";
    } catch (...) {
        return "error";
    }
    return "error";
}

std::string describe_error(std::exception_ptr error)
{
    std::string message;
    try {
        // A null pointer throws nothing and leaves the message empty, which gives "error: ".
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    return error_kind_name(error) + ": " + message;
}

bool is_cancellation(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
    return false;
}

}  // namespace brinova
