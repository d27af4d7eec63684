// Stands in for curl in the TUN probe: ignores the request to end, waits until
// the file named by $SLOW_CURL_RELEASE exists (20 s at most), then lingers for
// the milliseconds that end its last argument (the URL, ".../<ms>") and exits
// as a failed fetch.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv)
{
    std::signal(SIGTERM, SIG_IGN);
    const char* release = std::getenv("SLOW_CURL_RELEASE");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (release && ::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = argc > 1 ? argv[argc - 1] : "";
    const auto slash = url.rfind('/');
    const int linger = slash == std::string::npos ? 0 : std::atoi(url.c_str() + slash + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    std::printf("000");
    return 7;
}
