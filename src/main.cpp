#include "platform/process_environment.h"
#include "platform/resource_usage.h"
#include "platform/sigpipe.h"
#include "ui/startup.h"

int main(int argc, char** argv)
{
    // Before anything reads the environment: a privileged run trusts none of it.
    brinova::platform::prepare_privileged_environment();
    // A peer that resets a relayed connection must not end the program.
    brinova::platform::ignore_sigpipe();
    // Every relayed connection holds two descriptors; a desktop's soft limit of
    // 1024 would run out at about 500 of them.
    brinova::platform::raise_open_file_limit_to_hard();
    return brinova::run_program(argc, argv);
}
