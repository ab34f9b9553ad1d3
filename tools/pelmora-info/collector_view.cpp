#include "collector_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace info {
namespace {

// Whether the listed item is a regular file; a file system that does not
// say (DT_UNKNOWN) is asked, without following a link.
bool regular(DIR* directory, const dirent* item)
{
    if (item->d_type != DT_UNKNOWN) return item->d_type == DT_REG;
    struct stat st;
    return fstatat(dirfd(directory), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CollectorView collector_view(const char* root, const PelmoraBatteryReading& b, const char* const* attributes,
                             std::size_t count)
{
    CollectorView view;
    if (std::strchr(b.name, '/') != nullptr || b.name[0] == '.' || b.name[0] == '\0') return view;
    const std::string path = std::string(root) + "/" + b.name;
    // opendir opens with O_DIRECTORY and O_NONBLOCK: a FIFO under the
    // entry's name is not waited on.
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return view;
    view.seen = true;
    while (const dirent* item = readdir(directory)) {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::strcmp(item->d_name, attributes[i]) != 0) continue;
            if (regular(directory, item)) view.files |= 1u << i;
            break;
        }
    }
    closedir(directory);
    return view;
}

}  // namespace info
