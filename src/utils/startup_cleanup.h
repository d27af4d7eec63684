#pragma once

#include <filesystem>

namespace brinova {

// At every start, before the single-instance server listens: ends a sing-box
// left running by a crashed run (only our own bundled executable, never another
// program's), then removes a leftover TUN interface and its default routes.
// Silent, bounded in time (about 18 s at worst), never fails.
void force_evict_zombie_backends();

// The same for a given sing-box executable.
void force_evict_zombie_backends(const std::filesystem::path& singbox_exe);

// Takes others' access away from the data folder (`~/.brinova` when empty), its
// files and folders and what those folders hold, as earlier builds left them
// open to every user. Links and other users' files are left alone.
void make_data_folder_private(const std::filesystem::path& folder = {});

}  // namespace brinova
