#include "utils/startup_cleanup.h"

#include "utils/tun_cleanup.h"

namespace brinova {

void force_evict_zombie_backends()
{
    force_evict_zombie_backends(bundled_singbox_path());
}

void force_evict_zombie_backends(const std::filesystem::path& singbox_exe)
{
    try {
        evict_leftover_tun_backends(singbox_exe);
    } catch (...) {
        // Start-up goes on whatever the clean-up met.
    }
}

}  // namespace brinova
