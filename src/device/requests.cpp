/*
 * Each query_ function makes one DeviceIoControl call and turns its result into a bool, and the
 * read_ functions put a tag request in front, because the driver answers only for the tag of the
 * battery now in place.
 */
#include "device/requests.h"

namespace pelmora {

bool query_tag(HANDLE battery, ULONG& tag)
{
    ULONG wait = 0;
    // Required although unread: with no OVERLAPPED, DeviceIoControl must have somewhere to store
    // the byte count.
    DWORD returned = 0;
    return DeviceIoControl(battery, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof(wait), &tag,
                           sizeof(tag), &returned, nullptr) != FALSE;
}

bool query_information(HANDLE battery, ULONG tag, BATTERY_QUERY_INFORMATION_LEVEL level,
                       void* out, DWORD size)
{
    BATTERY_QUERY_INFORMATION query = {};
    query.BatteryTag = tag;
    query.InformationLevel = level;
    query.AtRate = 0;
    DWORD returned = 0;
    return DeviceIoControl(battery, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof(query), out,
                           size, &returned, nullptr) != FALSE;
}

bool query_status(HANDLE battery, ULONG tag, BATTERY_STATUS& status)
{
    BATTERY_WAIT_STATUS wait = {};
    wait.BatteryTag = tag;
    // A zero timeout makes the driver answer at once, whatever the zeroed power state and capacity
    // limits.
    wait.Timeout = 0;
    DWORD returned = 0;
    return DeviceIoControl(battery, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof(wait), &status,
                           sizeof(status), &returned, nullptr) != FALSE;
}

bool read_status(HANDLE battery, BATTERY_STATUS& status)
{
    ULONG tag = 0;
    return query_tag(battery, tag) && query_status(battery, tag, status);
}

bool read_information(HANDLE battery, BATTERY_QUERY_INFORMATION_LEVEL level, void* out,
                      DWORD size)
{
    ULONG tag = 0;
    // A failed tag request skips the second, leaving its own last error.
    return query_tag(battery, tag) && query_information(battery, tag, level, out, size);
}

}  // namespace pelmora
