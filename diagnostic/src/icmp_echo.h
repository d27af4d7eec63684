#pragma once

#include "probe.h"

#include <cstdint>

namespace diagnostic {

// ICMP echo from one source address: an ICMP datagram socket where the system
// allows it, else a raw socket. The socket is bound to the source address and
// to the interface that owns it, so the echo leaves through that adapter.
// Replies are matched by identifier and sequence number, so a reply that comes
// back after its round has timed out is never counted for a later round.
class IcmpEchoSender : public EchoSender {
public:
    IcmpEchoSender();
    ~IcmpEchoSender() override;
    IcmpEchoSender(const IcmpEchoSender&) = delete;
    IcmpEchoSender& operator=(const IcmpEchoSender&) = delete;

    bool open() override;
    EchoOutcome send_echo(uint32_t src, uint32_t dst, int round, std::string_view payload,
                          uint32_t timeout_ms) override;

private:
    bool bind_source(uint32_t src);

    int _fd = -1;
    bool _raw = false;
    bool _bound = false;
    uint16_t _id = 0;
    uint16_t _seq_base = 0;
};

}  // namespace diagnostic
