#include "platform/sigpipe.h"
#include "utils/log.h"

int main(int, char**)
{
    brinova::platform::ignore_sigpipe();
    // The window and the start-up sequence are not part of this build yet.
    brinova::print_error("Brinova's main window is not built yet; nothing to start.");
    return 1;
}
