/*
 * Runs a table of error codes through error_kind_name and compares the name it returns with the
 * expected one. The codes come from asio, the system category and the generic category, so a kind
 * has to be recognised whichever way the error was raised. A failing row prints the error's
 * message and the loop goes on.
 */
#include "utils/os_error.h"

#include <asio/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace brinova {
namespace {

TEST(OsError, EachKindOfFailureHasItsOwnName)
{
    struct Case {
        std::error_code error;
        const char* kind;
    };
    // eof is asio's own code, not an errno value, and EMFILE stands for codes that have no kind of
    // their own.
    const Case cases[] = {
        {asio::error::operation_aborted, "cancelled"},
        {asio::error::timed_out, "timeout"},
        {{ECONNREFUSED, std::system_category()}, "connection_refused"},
        {asio::error::connection_reset, "connection_reset"},
        {asio::error::eof, "connection_reset"},
        {{ENETUNREACH, std::system_category()}, "network_unreachable"},
        {{EHOSTUNREACH, std::system_category()}, "network_unreachable"},
        {std::make_error_code(std::errc::network_down), "network_unreachable"},
        // The adapter lost its address: its own name, not an unreachable network.
        {{EADDRNOTAVAIL, std::system_category()}, "address_not_available"},
        {std::make_error_code(std::errc::address_not_available), "address_not_available"},
        {{EMFILE, std::system_category()}, "os_error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_kind_name(c.error), c.kind) << c.error.message();
}

}  // namespace
}  // namespace brinova
