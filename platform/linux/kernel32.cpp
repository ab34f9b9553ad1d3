// Last error, global memory, debugger output, formatting, and the tree root.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "PelmoraLinux.h"
#include "entries.h"
#include "layer.h"

namespace layer {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// Never destroyed, as the handle tables are: requests may come from a host's
// exit handlers.
constexpr char kDefaultRoot[] = "/sys/class/power_supply";

// The path is replaced, never changed, and `serial` moves on with each
// setting, so that a thread keeps the one it took while the serial stays.
struct Root {
    std::mutex lock;
    std::shared_ptr<const std::string> path = std::make_shared<const std::string>(kDefaultRoot);
    std::atomic<std::uint64_t> serial{1};
};
Root& root()
{
    static auto* known = new Root;
    return *known;
}

bool set_root(const char* path)
{
    try {
        auto next = std::make_shared<const std::string>(path);
        std::lock_guard<std::mutex> guard(root().lock);
        root().path = std::move(next);
        root().serial.store(root().serial.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    } catch (...) {
        return false;
    }
}

// The root as this thread last took it, and the serial it had then: asking
// whether a path is the root takes no lock while nobody sets another. Once
// it is destroyed (the thread's exit has begun: a host's static objects may
// still make requests) the path is taken under the lock each time.
thread_local bool taken_root_gone = false;
struct TakenRoot {
    std::uint64_t serial = 0;
    std::shared_ptr<const std::string> path;
    ~TakenRoot() { taken_root_gone = true; }
};
thread_local TakenRoot taken_root;

std::shared_ptr<const std::string> shared_root()
{
    std::lock_guard<std::mutex> guard(root().lock);
    return root().path;
}

// This thread's root; null once it is gone, when the shared one serves.
const std::string* taken_path()
{
    if (taken_root_gone) return nullptr;
    TakenRoot& taken = taken_root;
    Root& known = root();
    if (taken.serial != known.serial.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(known.lock);
        taken.path = known.path;
        taken.serial = known.serial.load(std::memory_order_relaxed);
    }
    return taken.path.get();
}

// A sink and its context, set together so a call never sees one without
// the other.
struct DebugOutput {
    PelmoraDebugSink sink = nullptr;
    void* context = nullptr;
};
std::mutex debug_lock;
DebugOutput debug_output;

}  // namespace

std::string root_path()
{
    if (const std::string* taken = taken_path()) return *taken;
    return *shared_root();
}

bool root_is(const std::string& path)
{
    if (const std::string* taken = taken_path()) return *taken == path;
    return *shared_root() == path;
}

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
    DebugOutput output;
    {
        std::lock_guard<std::mutex> guard(debug_lock);
        output = debug_output;
    }
    // The host's sink runs with no lock held.
    if (output.sink != nullptr && lpOutputString != nullptr) output.sink(lpOutputString, output.context);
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
    if (directory != nullptr) {
        const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
    }
    if (!set_root(directory == nullptr ? kDefaultRoot : directory)) return false;
    forget_entries();
    return true;
}

extern "C" void PELMORA_CALL PelmoraSetDebugOutput(PelmoraDebugSink sink, void* context)
{
    std::lock_guard<std::mutex> guard(debug_lock);
    debug_output.sink = sink;
    debug_output.context = context;
}
