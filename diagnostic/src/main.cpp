#include "icmp_echo.h"
#include "probe.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // A reader that has gone away must not turn into a non-zero exit.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    diagnostic::IcmpEchoSender sender;
    const std::string line = diagnostic::format_result(diagnostic::run_probe(args, sender));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}
