#include "kernfs_tree.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

constexpr long kFuseMagic = 0x65735546;  // include/uapi/linux/magic.h

bool mounted(const std::string& path)
{
    struct statfs info;
    return statfs(path.c_str(), &info) == 0 && static_cast<long>(info.f_type) == kFuseMagic;
}

}  // namespace

bool kernfs_available()
{
    struct stat info;
    return stat("/dev/fuse", &info) == 0 && S_ISCHR(info.st_mode);
}

KernfsMount::KernfsMount(const std::string& backing)
{
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/pelmora-kernfs-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no mount point");
    root_ = pattern;
    server_ = fork();
    if (server_ < 0) throw std::runtime_error("fork failed");
    if (server_ == 0) {
        execl(PELMORA_KERNFS_PYTHON, PELMORA_KERNFS_PYTHON, PELMORA_KERNFS_SCRIPT, backing.c_str(), root_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits for the mount, not for a time: the server either mounts or
    // exits, and says why on standard error.
    for (;;) {
        if (mounted(root_)) return;
        int status = 0;
        if (waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            rmdir(root_.c_str());
            throw std::runtime_error("the kernfs-like tree could not be mounted (support/kernfs.py exited)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

KernfsMount::~KernfsMount()
{
    // Unmounting ends the server's loop (its threads wait on /dev/fuse,
    // which a signal alone does not wake); it then exits.
    if (mounted(root_) && umount2(root_.c_str(), 0) != 0) umount2(root_.c_str(), MNT_DETACH);
    if (server_ > 0) {
        int status = 0;
        waitpid(server_, &status, 0);
    }
    rmdir(root_.c_str());
}
