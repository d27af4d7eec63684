// Request heads from hostile clients: parsing never fails hard, and what goes
// upstream never carries two framings or a header the proxy would not accept.
#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" std::vector<std::vector<uint8_t>> brinova_fuzz_seeds()
{
    const char* seeds[] = {
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST http://a.test:81/x HTTP/1.1\r\ncontent-length: 4\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\nTransfer-Encoding:\tchunked\r\n\r\n",
        "GET http://a.test:0/ HTTP/1.1\r\nContent-Length\t: 1\r\n\r\n",
        "CONNECT a.test:443 HTTP/1.1\r\nHost : a.test\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const char* s : seeds)
        out.emplace_back(s, s + std::char_traits<char>::length(s));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string head(reinterpret_cast<const char*>(data), size);
    const auto req = brinova::parse_request_head(head);
    if (req.problem != brinova::HeadProblem::none || req.outbound_header.empty())
        return 0;
    const auto lines = brinova::split_head_lines(req.outbound_header);
    bool te = false;
    bool cl = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon != std::string::npos && colon > 0 && (lines[i][colon - 1] == ' ' || lines[i][colon - 1] == '\t'))
            std::abort();  // a head with such a line was accepted
        if (!lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t'))
            std::abort();  // a folded line was accepted
        std::string name = lines[i].substr(0, colon == std::string::npos ? 0 : colon);
        for (auto& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        te = te || name == "transfer-encoding";
        cl = cl || name == "content-length";
    }
    if (te && cl)
        std::abort();
    const auto framing = brinova::request_body_framing(req.header_lines);
    if (framing.valid && framing.kind == brinova::BodyFraming::chunked) {
        brinova::ChunkedBodyScanner chunks;
        (void)chunks.feed(head);
    }
    return 0;
}
