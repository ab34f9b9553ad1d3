// The watch's source on Linux (watch_source.cpp), which src/watch/watch.h
// declares for both systems: the kernel's power-supply uevents on sysfs
// (uevents.h tells which messages count), inotify on any other tree, and an
// eventfd that wakes a wait for a close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "watch/watch.h"

namespace pelmora::watch {

struct Source {
    bool uevents = false;
    bool polling = false;  // uevents that never reach this namespace
    std::uint64_t process = 0;  // the process_generation it was opened in
    int events = -1;       // the netlink socket, or the inotify descriptor
    int wake = -1;         // eventfd
    int root_wd = -1;      // inotify's watch of the root; -1 while it has none
    std::uint64_t settle_ms = 0;
    std::string root;
    // The directory the root's path led to when it was watched (0, 0: none).
    dev_t root_device = 0;
    ino_t root_inode = 0;
    // Every inotify watch of the tree (the root, its entries), to be let go
    // when the root's path leads elsewhere.
    std::vector<int> tree_wds;
    // The inotify watches of the directories on the root's path, each for
    // its own move or removal; one whose next name is a link (or is missing)
    // for any name's change in it too, as a link led elsewhere or the root
    // made again raises nothing anywhere else. Their events only wake the wait, whose
    // next look at the root's path tells whether it leads elsewhere.
    std::vector<int> path_wds;
};

}  // namespace pelmora::watch
