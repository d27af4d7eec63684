// A toolkit module whose only work is to show that it was loaded: it leaves
// "<its own file>.ran" beside itself (GTK loads modules named in GTK_MODULES or
// in the user's GTK settings).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

__attribute__((constructor)) void mark_loaded()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&mark_loaded), &info) || !info.dli_fname)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s.ran", info.dli_fname);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace
