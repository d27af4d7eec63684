// Stand-in opener for tests: writes "<uid> <gid> <argument>" to the file its
// one argument names, so a test sees whom a started program ran as.
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    FILE* out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    std::fprintf(out, "%u %u %s\n", unsigned(::getuid()), unsigned(::getgid()), argv[1]);
    std::fclose(out);
    return 0;
}
