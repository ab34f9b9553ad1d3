// The readings' batteries on Windows (battery_source.h): the class's first
// two interface paths, each opened and asked for a tag, and every record a
// request to the battery class driver through that handle.
#include "device/battery_class.h"
#include "device/battery_source.h"

namespace pelmora {
namespace {

// One opened battery and its tag.
class HandleSource : public BatterySource {
public:
    HandleSource(HANDLE battery, ULONG tag) : battery_(battery), tag_(tag) {}

    bool information(BATTERY_QUERY_INFORMATION_LEVEL level, void* out, DWORD size) override
    {
        return query_information(battery_, tag_, level, out, size);
    }

    bool status(BATTERY_STATUS& status) override { return query_status(battery_, tag_, status); }

private:
    HANDLE battery_;
    ULONG tag_;
};

// BAT0 or BAT1 by slot: Windows' interface paths name no battery.
void short_name_of(int slot, char (&name)[32]) { wsprintfA(name, "BAT%d", slot - 1); }

enum class Read { handed, no_battery, failed };

// Opens the path, hands the battery behind it to the sink and closes it
// again; no battery when it cannot be opened or does not answer a tag.
Read read_battery(const char* path, int slot, BatterySink& sink, bool& more)
{
    SetLastError(ERROR_SUCCESS);
    HANDLE battery = open_interface(path);
    if (battery == INVALID_HANDLE_VALUE) return out_of_resources(GetLastError()) ? Read::failed : Read::no_battery;
    ULONG tag = 0;
    SetLastError(ERROR_SUCCESS);
    const bool answered = query_tag(battery, tag);
    const DWORD error = GetLastError();
    if (answered) {
        char name[32];
        short_name_of(slot, name);
        HandleSource source(battery, tag);
        more = sink.battery(slot, name, source);
    }
    CloseHandle(battery);
    if (answered) return Read::handed;
    return out_of_resources(error) ? Read::failed : Read::no_battery;
}

}  // namespace

bool each_battery(BatterySink& sink)
{
    char paths[2][kBatteryPathBytes];
    int count = 0;
    if (!first_battery_paths(paths[0], paths[1], count, PathWorkspace::stack)) return false;
    bool more = true;
    for (int slot = 1; slot <= count && more; ++slot) {
        if (read_battery(paths[slot - 1], slot, sink, more) == Read::failed) return false;
    }
    return true;
}

}  // namespace pelmora
