// The battery class requests on a device handle: tag, information and
// status, answered from the entry's record by the battery records.
#include "handles.h"

#include <cstring>

namespace layer {
namespace {

// The tag of the battery in the entry now, or 0 when it is absent or gone.
ULONG current_tag(const Device& device, BatteryRead& read, Attribute keep = Attribute::Count, char* kept = nullptr,
                  long* kept_length = nullptr)
{
    // Presence is settled before the identity is read, so for an absent battery `kept` and
    // `kept_length` stay as the caller left them.
    if (!battery_there(read.read(), read.battery(), device.held->dirfd)) return 0;
    return battery_tag(device.name.c_str(), read.entry(), keep, kept, kept_length);
}

BOOL serve_tag(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Checked here although answer() checks again, so that a buffer too small fails before the
    // entry is read.
    if (out == nullptr || out_size < sizeof(ULONG)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The wait time is ignored: the answer is always immediate.
    ReadErrors errors;
    BatteryRead read(device);
    const ULONG tag = current_tag(device, read);
    // Read errors come before the zero tag, or a failed read would be reported as a missing
    // battery.
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    return answer(tag, out, out_size, returned);
}

// The size of the answer depends on the level, so `out` is checked only when answering: a stale
// tag with too small a buffer gives ERROR_FILE_NOT_FOUND here, while serve_status gives
// ERROR_INSUFFICIENT_BUFFER.
BOOL serve_information(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(BATTERY_QUERY_INFORMATION)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    BATTERY_QUERY_INFORMATION query;
    // Copied out because the caller's buffer need not be aligned for the structure.
    std::memcpy(&query, in, sizeof(query));
    ReadErrors errors;
    BatteryRead read(device);
    Attributes& battery = read.battery();
    // The texts are part of the tag: read once, for both.
    const Attribute text = text_attribute(query.InformationLevel);
    char kept[kAttributeMax];
    // Stays -1 when no text is read, which answer_text takes as no text, so the uninitialised
    // `kept` is not used.
    long kept_length = -1;
    // Zero is no battery's tag, so such a query is refused without computing one. For a numeric
    // level `text` is Attribute::Count and nothing is kept.
    const ULONG tag = query.BatteryTag == 0 ? 0 : current_tag(device, read, text, kept, &kept_length);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    // A tag from before a battery swap no longer matches: a query with 7 when the battery now
    // gives 9 fails, and the caller must ask for the tag again.
    if (tag == 0 || tag != query.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (text != Attribute::Count) return answer_text(kept, kept_length, out, out_size, returned);
    return answer_information(query.InformationLevel, battery, out, out_size, returned);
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
    // Only the tag of the wait request is used; its timeout and limits are ignored, so the status
    // is returned at once.
    const ULONG tag = wait.BatteryTag == 0 ? 0 : current_tag(device, read);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0 || tag != wait.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    const BATTERY_STATUS status = battery_status_now(device.name.c_str(), battery);
    // Checked a second time because the status reads further figures after the tag was accepted.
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
    // Cleared once for the handlers below; answer() sets the size only when it succeeds.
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
