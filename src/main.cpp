#include "platform/process_environment.h"
#include "platform/sigpipe.h"
#include "ui/startup.h"

int main(int argc, char** argv)
{
    // Before anything reads the environment: a privileged run trusts none of it.
    brinova::platform::prepare_privileged_environment();
    // A peer that resets a relayed connection must not end the program.
    brinova::platform::ignore_sigpipe();
    return brinova::run_program(argc, argv);
}
