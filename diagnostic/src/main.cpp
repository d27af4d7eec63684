#include <cstdio>

int main()
{
    // The probe is not built yet: say so instead of printing a made-up result.
    std::fputs("diagnostic: not built yet\n", stderr);
    return 2;
}
