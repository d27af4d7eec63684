// Stands in for the command interpreter the update hand-off starts: writes its
// arguments, one a line, to the file named by $INTERPRETER_RECORD, then exits.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const char* record = std::getenv("INTERPRETER_RECORD");
    if (record == nullptr)
        return 2;
    std::FILE* out = std::fopen(record, "w");
    if (out == nullptr)
        return 3;
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return 0;
}
