// The battery class requests on a device handle: tag, information and
// status, answered from the entry's record.
#include "handles.h"

#include <cstring>

namespace layer {
namespace {

// The tag of the battery in the entry now, or 0 when it is absent or gone.
ULONG current_tag(const Device& device, BatteryRead& read, Attribute keep = Attribute::Count, char* kept = nullptr,
                  long* kept_length = nullptr)
{
    Attributes& battery = read.battery();
    // A reading call's record whose tag was worked out showed the battery
    // present then: the same record, the same answer.
    ULONG* known = read.call_tag();
    if (known != nullptr && *known != 0) {
        if (keep != Attribute::Count) *kept_length = read_attribute(battery.entry(), keep, kept);
        return *known;
    }
    if (read.read() == RecordRead::gone) return 0;
    // A record shows the device is there; only the files need the check.
    if (read.read() == RecordRead::files && !battery.number(NumericAttribute::present) && entry_gone(device.held->dirfd)) {
        return 0;
    }
    if (!is_present(battery)) return 0;
    if (known == nullptr) return battery_tag(device.entry->name.c_str(), battery.entry(), keep, kept, kept_length);
    // One record, one tag, for every request of the reading call.
    if (*known == 0) *known = battery_tag(device.entry->name.c_str(), battery.entry());
    if (keep != Attribute::Count) *kept_length = read_attribute(battery.entry(), keep, kept);
    return *known;
}

template <typename Record>
BOOL answer(const Record& record, LPVOID out, DWORD size, LPDWORD returned)
{
    if (size < sizeof(Record) || out == nullptr) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, &record, sizeof(Record));
    if (returned != nullptr) *returned = sizeof(Record);
    return TRUE;
}

BOOL answer_text(const char* text, long length, LPVOID out, DWORD size, LPDWORD returned)
{
    if (length <= 0) return fail(ERROR_INVALID_FUNCTION, FALSE);
    // Each byte gives one UTF-16 unit at most (four give two), so room for
    // that many and the zero takes the text in one pass; less is measured first.
    const std::size_t bound = (static_cast<std::size_t>(length) + 1) * 2;
    std::size_t needed;
    if (out != nullptr && size >= bound) {
        needed = utf16_from_utf8(text, static_cast<std::size_t>(length), static_cast<unsigned char*>(out), size);
    } else {
        needed = utf16_from_utf8(text, static_cast<std::size_t>(length), nullptr, 0);
        if (out == nullptr || size < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        utf16_from_utf8(text, static_cast<std::size_t>(length), static_cast<unsigned char*>(out), size);
    }
    if (returned != nullptr) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

// The identity text an information level answers with, or Attribute::Count.
Attribute text_attribute(BATTERY_QUERY_INFORMATION_LEVEL level)
{
    switch (level) {
    case BatteryDeviceName: return Attribute::model_name;
    case BatteryManufactureName: return Attribute::manufacturer;
    case BatterySerialNumber: return Attribute::serial_number;
    default: return Attribute::Count;
    }
}

BOOL serve_tag(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (out == nullptr || out_size < sizeof(ULONG)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The wait time is ignored: the answer is always immediate.
    ReadErrors errors;
    BatteryRead read(device);
    const ULONG tag = current_tag(device, read);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    return answer(tag, out, out_size, returned);
}

BOOL serve_information(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(BATTERY_QUERY_INFORMATION)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    BATTERY_QUERY_INFORMATION query;
    std::memcpy(&query, in, sizeof(query));
    ReadErrors errors;
    BatteryRead read(device);
    Attributes& battery = read.battery();
    // The texts are part of the tag: read once, for both.
    const Attribute text = text_attribute(query.InformationLevel);
    char kept[kAttributeMax];
    long kept_length = -1;
    const ULONG tag = query.BatteryTag == 0 ? 0 : current_tag(device, read, text, kept, &kept_length);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0 || tag != query.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (text != Attribute::Count) return answer_text(kept, kept_length, out, out_size, returned);
    // Our own level, which the enumeration does not name.
    if (query.InformationLevel == BatteryKernelFigures) {
        const KERNEL_BATTERY_FIGURES figures = battery_kernel_figures(battery);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        return answer(figures, out, out_size, returned);
    }
    switch (query.InformationLevel) {
    case BatteryInformation: {
        if (out_size < sizeof(BATTERY_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        const BATTERY_INFORMATION info = battery_information(battery);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        return answer(info, out, out_size, returned);
    }
    case BatteryTemperature: {
        ULONG tenths_kelvin = 0;
        const bool known = battery_temperature(battery, tenths_kelvin);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(tenths_kelvin, out, out_size, returned);
    }
    case BatteryManufactureDate: {
        BATTERY_MANUFACTURE_DATE date;
        const bool known = battery_manufacture_date(battery, date);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(date, out, out_size, returned);
    }
    default: return fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}

BOOL serve_status(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(BATTERY_WAIT_STATUS)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (out == nullptr || out_size < sizeof(BATTERY_STATUS)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    BATTERY_WAIT_STATUS wait;
    std::memcpy(&wait, in, sizeof(wait));
    ReadErrors errors;
    BatteryRead read(device);
    Attributes& battery = read.battery();
    const ULONG tag = wait.BatteryTag == 0 ? 0 : current_tag(device, read);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0 || tag != wait.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    const ChargeState state = read_charge_state(read.entry());
    const LinePower line = read_line_power(device.entry->name.c_str(), state);
    const BATTERY_STATUS status = battery_status(battery, state, line);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    return answer(status, out, out_size, returned);
}

}  // namespace
}  // namespace layer

using namespace layer;

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    std::uint32_t code;
    if (fail_this_call(Call::DeviceIoControl, code)) return fail(code, FALSE);
    const DeviceRef found = find_device(hDevice);
    if (found == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    const Device& device = *found;
    if (lpOverlapped != nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
    switch (dwIoControlCode) {
    case IOCTL_BATTERY_QUERY_TAG:
        return serve_tag(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_BATTERY_QUERY_INFORMATION:
        return serve_information(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_BATTERY_QUERY_STATUS:
        return serve_status(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    default: return fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}
