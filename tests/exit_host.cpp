// Hosts that let the process's exit tear Pelmora down: one keeps a static
// CPelmora, one registers ReleasePelmora with atexit before its first
// enumeration, one reads the batteries and the system in an exit handler.
// All run the library's code after main returns, when the statics made
// during main (and the main thread's own state) are already gone; none may
// crash, and on Linux every battery the library opened must be closed by the
// time the last exit handler runs.
// Usage: exit_host static|atexit|readings [TREE EXPECTED_COUNT]   (TREE on Linux only)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Pelmora.h"
#if !defined(_WIN32)
#include <dirent.h>
#include <unistd.h>

#include "PelmoraLinux.h"
#endif

namespace {

std::string tree;
#if !defined(_WIN32)
int held_by_reports = 0;  // the system reports' own descriptors, kept for the process
#endif

#if !defined(_WIN32)
// Descriptors still open on the tree, from /proc/self/fd.
int descriptors_on_tree()
{
    int found = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (const dirent* item = readdir(fds)) {
        char link[4096];
        const std::string path = std::string("/proc/self/fd/") + item->d_name;
        const ssize_t length = readlink(path.c_str(), link, sizeof(link) - 1);
        if (length <= 0) continue;
        link[length] = '\0';
        if (std::strncmp(link, tree.c_str(), tree.size()) == 0) ++found;
    }
    closedir(fds);
    return found;
}
#endif

void check_everything_closed()
{
#if !defined(_WIN32)
    const int open = descriptors_on_tree() - held_by_reports;
    if (open != 0) {
        std::fprintf(stderr, "exit host: %d descriptors of batteries still open at exit\n", open);
        std::fflush(stderr);
        _exit(1);
    }
#endif
    std::printf("exit host: clean exit\n");
    std::fflush(stdout);
}

// A host's exit handler that reads the batteries and the system, after the
// exit has destroyed the thread's own state (before any handler runs).
int expected_at_exit = 0;
void read_at_exit()
{
    PelmoraBatteryReading readings[2];
    std::memset(readings, 0, sizeof(readings));
    for (PelmoraBatteryReading& reading : readings) reading.size = sizeof(reading);
    PelmoraSystemReading system;
    std::memset(&system, 0, sizeof(system));
    system.size = sizeof(system);
    if (PelmoraReadBatteries(readings, 2) != expected_at_exit || !PelmoraReadSystem(&system)) {
        std::fprintf(stderr, "exit host: the readings at exit failed\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// Statics are destroyed in reverse order of construction, and atexit
// handlers registered in main run before either: this check, made before
// `kept`, runs last of all.
struct ExitCheck {
    ~ExitCheck() { check_everything_closed(); }
} exit_check;
CPelmora kept;  // constructed before main, destroyed after it

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    int expected = 0;
#if !defined(_WIN32)
    if (argc < 4) return 2;
    char resolved[4096];
    if (realpath(argv[2], resolved) == nullptr || !PelmoraSetPowerSupplyRoot(resolved)) return 2;
    tree = resolved;
    expected = std::atoi(argv[3]);
    // The system reports keep the entries' descriptors for the process;
    // only the batteries' handles must be closed at exit.
    kept.GetPowerStatus();
    held_by_reports = descriptors_on_tree();
#endif
    if (mode == "static") {
        if (kept.EnumBattery() != expected) return 1;
    } else if (mode == "atexit") {
        std::atexit(ReleasePelmora);
        if (EnumBattery() != expected) return 1;
    } else if (mode == "readings") {
        // Read once here too, so that the state the exit destroys is there.
        expected_at_exit = expected;
        read_at_exit();
        std::atexit(read_at_exit);
    } else {
        return 2;
    }
    return 0;
}
