#include "device/battery_class.h"

namespace pelmora {

// Whether the first `size` bytes hold a UTF-16 zero unit, so a caller that
// reads up to the zero stays inside its buffer.
bool has_terminating_zero(const char* text, DWORD size)
{
    for (DWORD at = 0; at + 1 < size; at += 2) {
        if (text[at] == 0 && text[at + 1] == 0) return true;
    }
    return false;
}

// A date on the calendar, with a four-digit year, so YYYYMMDD reads right.
bool is_calendar_date(unsigned year, unsigned month, unsigned day)
{
    static const unsigned char kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day < 29 || leap;
}

bool query_tag(HANDLE battery, ULONG& tag)
{
    ULONG wait = 0;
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
    return query_tag(battery, tag) && query_information(battery, tag, level, out, size);
}

}  // namespace pelmora
