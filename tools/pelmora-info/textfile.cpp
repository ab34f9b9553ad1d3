#include "textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace info {
namespace {

// The directory part of a path, with its separator ("" for a bare name).
std::string directory_of(const std::string& path)
{
#if defined(_WIN32)
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new file of our own beside the target, never one that was there (a link
// planted under the name cannot be followed): its descriptor and name, or -1.
int create_temporary(const std::string& path, std::string& temporary)
{
    // A short name of its own, so a target name of any length has one; it
    // does not end in .prom, so textfile collectors skip it.
#if defined(_WIN32)
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof(name), ".pelmora.%lu.%u", GetCurrentProcessId(), counter++);
        temporary = directory_of(path) + name;
        const int fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
#else
    temporary = directory_of(path) + ".pelmora.XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL: an existing name, links too, fails.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return -1;
    if (fchmod(fd, 0644) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int error = errno;
        ::close(fd);
        unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return fd;
#endif
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
#if defined(_WIN32)
        const int n = _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_textfile(const char* path, const std::string& text)
{
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) {
        const std::string directory = directory_of(path);
        std::fprintf(stderr, "pelmora-info: cannot write a file in %s: %s\n", directory.empty() ? "." : directory.c_str(),
                     std::strerror(errno));
        return false;
    }
#if defined(_WIN32)
    bool written = write_all(fd, text) && _commit(fd) == 0;
    written = _close(fd) == 0 && written;
#else
    bool written = write_all(fd, text) && fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
#endif
    const int write_error = errno;
    if (!written) {
        std::remove(temporary.c_str());
        // The target: the temporary's name is ours, and gone already.
        std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", path, std::strerror(write_error));
        return false;
    }
#if defined(_WIN32)
    const bool renamed = MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING) != 0;
    const char* rename_error = renamed ? "" : "the system refused";
#else
    const bool renamed = std::rename(temporary.c_str(), path) == 0;
    const char* rename_error = renamed ? "" : std::strerror(errno);
#endif
    if (!renamed) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", path, rename_error);
        return false;
    }
    return true;
}

}  // namespace info
