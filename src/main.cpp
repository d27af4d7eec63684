#include "ui/startup.h"

int main(int argc, char** argv)
{
    return brinova::run_program(argc, argv);
}
