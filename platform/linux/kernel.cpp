// Last error, global memory, debugger output, formatting, and the tree root.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PelmoraLinux.h"
#include "layer.h"
#include "sysfs.h"

namespace layer {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// Never destroyed, as the handle tables are: requests may come from a host's
// exit handlers.
constexpr char kDefaultRoot[] = "/sys/class/power_supply";

std::string& root()
{
    static auto* path = new std::string(kDefaultRoot);
    return *path;
}

PelmoraDebugSink debug_sink = nullptr;
void* debug_context = nullptr;

}  // namespace

const std::string& root_path() { return root(); }

}  // namespace layer

using namespace layer;

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

extern "C" DWORD WINAPI GetLastError() { return last_error; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

extern "C" HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    std::uint32_t code;
    if (fail_this_call(Call::GlobalAlloc, code)) return fail(code, static_cast<HGLOBAL>(nullptr));
    // Only fixed blocks: their handle is their address.
    if ((uFlags & ~GMEM_ZEROINIT) != GMEM_FIXED) return fail(ERROR_INVALID_PARAMETER, static_cast<HGLOBAL>(nullptr));
    void* block = (uFlags & GMEM_ZEROINIT) ? std::calloc(dwBytes ? dwBytes : 1, 1) : std::malloc(dwBytes ? dwBytes : 1);
    if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLOBAL>(nullptr));
    return block;
}

extern "C" HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    std::uint32_t code;
    if (fail_this_call(Call::GlobalFree, code)) return fail(code, hMem);
    std::free(hMem);
    return nullptr;
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    std::uint32_t code;
    if (fail_this_call(Call::OutputDebugStringA, code)) return;
    if (debug_sink != nullptr && lpOutputString != nullptr) debug_sink(lpOutputString, debug_context);
}

extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...)
{
    std::uint32_t code;
    if (fail_this_call(Call::wsprintfA, code)) return 0;
    if (buffer == nullptr || format == nullptr) return 0;
    // The conversions the library uses mean the same to vsnprintf; the
    // 1024-character limit is the Windows one.
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, 1025, format, args);
    va_end(args);
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return written > 1024 ? 1024 : written;
}

extern "C" bool PELMORA_CALL PelmoraSetPowerSupplyRoot(const char* directory)
{
    // Every call starts afresh: the entries' held descriptors are dropped.
    if (directory == nullptr) {
        forget_entries();
        root() = kDefaultRoot;
        return true;
    }
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    try {
        root() = directory;
    } catch (...) {
        return false;
    }
    forget_entries();
    return true;
}

extern "C" void PELMORA_CALL PelmoraSetDebugOutput(PelmoraDebugSink sink, void* context)
{
    debug_sink = sink;
    debug_context = context;
}
