// Stand-in child for tests: prints the descriptors it was started with,
// ascending and separated by blanks (the one it reads the list through left out).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 1;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size(); ++i)
        std::printf(i ? " %d" : "%d", fds[i]);
    std::printf("\n");
    return 0;
}
