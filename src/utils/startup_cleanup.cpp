/*
 * Ends leftover TUN backends, swallowing whatever that throws, and separately restricts the data
 * folder down to the contents of its direct subfolders, no deeper.
 */
#include "utils/startup_cleanup.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"
#include "utils/config_manager.h"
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

void make_data_folder_private(const std::filesystem::path& folder)
{
    std::filesystem::path root = folder;
    if (root.empty()) {
        const auto home = platform::user_home_folder();
        // An empty home would make the path below relative to the current directory.
        if (home.empty())
            return;
        root = home / CONFIG_DIR_NAME;
    }
    platform::make_private(root);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        platform::make_private(it->path());
        // Its own error code, so an unreadable subfolder doesn't end the outer walk, which stops
        // once `ec` is set.
        std::error_code inner_ec;
        // is_directory follows links, so the link test comes first to keep the walk inside the
        // data folder.
        if (!it->is_symlink(inner_ec) && it->is_directory(inner_ec)) {
            for (std::filesystem::directory_iterator inner(it->path(), inner_ec), inner_end; !inner_ec && inner != inner_end;
                 inner.increment(inner_ec))
                platform::make_private(inner->path());
        }
    }
}

}  // namespace brinova
