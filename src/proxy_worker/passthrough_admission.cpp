#include "proxy_worker/passthrough_admission.h"

#include "platform/socket_owner.h"
#include "utils/text_util.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace brinova {

bool image_is_steam(const std::string& image_name)
{
    // The Windows image names, and the same programs' names where they carry no ".exe".
    static constexpr std::array<std::string_view, 4> admitted = {"steam.exe", "steamwebhelper.exe", "steam",
                                                                 "steamwebhelper"};
    return std::find(admitted.begin(), admitted.end(), ascii_lower(image_name)) != admitted.end();
}

bool pid_is_steam(std::optional<int> pid)
{
    if (!pid || *pid <= 0)
        return false;
    return image_is_steam(platform::process_image_name(*pid));
}

bool client_is_steam(const asio::ip::tcp::socket& client)
{
    std::error_code ec;
    const auto own = client.local_endpoint(ec);
    if (ec)
        return false;
    const auto peer = client.remote_endpoint(ec);
    if (ec || !own.address().is_v4() || !peer.address().is_v4())
        return false;
    // The client's end of the connection has the client's address as its own end.
    const auto owner = platform::find_tcp_socket_owner({peer.address().to_string(), peer.port()},
                                                       {own.address().to_string(), own.port()});
    return pid_is_steam(owner);
}

}  // namespace brinova
