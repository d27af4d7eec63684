#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brinova::test {

// A small DNS server over UDP for tests: it answers A queries for the names it
// was given (a CNAME to itself, then the A record, names compressed), and can be
// told to misbehave. It serves on the loop of `executor` from start() until it
// is destroyed. Only ever bound to loopback or a test namespace's address.
class ScriptedDnsResponder {
public:
    enum class Behaviour {
        answer,          // the A record, or RCODE 3 for an unknown name
        silent,          // read the query, send nothing
        foreign_sender,  // the right answer, but from another port
        wrong_id,        // the right answer with the query's ID plus one
    };

    // Binds a new socket to `ip`, port 0 (the system picks).
    ScriptedDnsResponder(const asio::any_io_executor& executor, const std::string& ip);
    // Serves on a socket opened elsewhere (for example inside a network namespace).
    ScriptedDnsResponder(const asio::any_io_executor& executor, asio::ip::udp::socket::native_handle_type bound_fd);
    ~ScriptedDnsResponder();

    void add(const std::string& name, const std::string& ipv4) { _state->names[name] = ipv4; }
    void set_behaviour(Behaviour b) { _state->behaviour = b; }
    void start();

    std::uint16_t port() const { return _state->port; }
    // Every query received so far, as sent.
    const std::vector<std::vector<std::uint8_t>>& queries() const { return _state->queries; }

    // The reply that `answer` sends for one query (also handy as a fuzzing seed).
    static std::vector<std::uint8_t> build_answer(const std::vector<std::uint8_t>& query,
                                                  const std::map<std::string, std::string>& names);

private:
    struct State {
        explicit State(asio::ip::udp::socket s) : socket(std::move(s)) {}
        asio::ip::udp::socket socket;
        std::map<std::string, std::string> names;
        Behaviour behaviour = Behaviour::answer;
        std::uint16_t port = 0;
        std::vector<std::vector<std::uint8_t>> queries;
    };
    std::shared_ptr<State> _state;
};

}  // namespace brinova::test
