#include "platform/sigpipe.h"
#include "ui/startup.h"

int main(int argc, char** argv)
{
    // A peer that resets a relayed connection must not end the program.
    brinova::platform::ignore_sigpipe();
    return brinova::run_program(argc, argv);
}
