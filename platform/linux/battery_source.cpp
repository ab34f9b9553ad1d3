// The readings' batteries on Linux (battery_source.h): one listing of the
// entries, each of the first two batteries' records read once (one pread
// of the descriptor the table holds), and every record the reading asks for
// answered from it by the battery records' functions. No handle, interface
// set or device request is made: those are the members' way.
#include "device/battery_source.h"

#include <cstring>
#include <optional>
#include <string>

#include "Pelmora.h"
#include "attributes.h"
#include "battery_records.h"
#include "device/battery_class.h"
#include "entries.h"
#include "handles.h"
#include "kinds.h"
#include "layer.h"
#include "read_errors.h"
#include "uevent_records.h"

namespace layer {
namespace {

// Whether enumeration would list the entry: a name its interface path can
// carry, in a path that fits enumeration's slot (a path too long takes none).
bool has_interface_path(const std::string& name)
{
    const std::size_t path = sizeof(kPathPrefix) - 1 + name.size() + sizeof(kPathSuffix) - 1;
    return fits_device_path(name) && path + 1 <= pelmora::kBatteryPathBytes;
}

// The records of one battery entry, from one read of it.
class EntrySource : public pelmora::BatterySource {
public:
    EntrySource(const EntryRead& read, const char* name)
        : read_(read), entry_(read.entry()), name_(name), record_(entry_)
    {
    }

    // The battery's tag, computed as a tag request does; 0 when it is absent
    // or gone (the error, if any, in `error`).
    ULONG tag(DWORD& error)
    {
        std::uint32_t code;
        if (fail_this_call(Call::ReadingRequest, code)) {
            error = code;
            return 0;
        }
        ReadErrors errors;
        const ULONG tag = battery_there(read_.state(), numbers(), read_.dirfd()) ? battery_tag(name_, entry_) : 0;
        error = errors.failed() ? errors.win32_error() : ERROR_SUCCESS;
        return errors.failed() ? 0 : tag;
    }

    bool information(BATTERY_QUERY_INFORMATION_LEVEL level, void* out, DWORD size) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ReadingRequest, code)) return fail(code, false);
        const Attribute text = text_attribute(level);
        if (text == Attribute::Count) return answer_information(level, numbers(), out, size, nullptr) != FALSE;
        ReadErrors errors;
        char kept[kAttributeMax];
        const long length = read_attribute(entry_, text, kept);
        if (errors.failed()) return fail(errors.win32_error(), false);
        return answer_text(kept, length, out, size, nullptr) != FALSE;
    }

    bool status(BATTERY_STATUS& status) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ReadingRequest, code)) return fail(code, false);
        ReadErrors errors;
        status = battery_status_now(name_, numbers());
        return errors.failed() ? fail(errors.win32_error(), false) : true;
    }

private:
    // A record's numbers are parsed once for every request; numbers from
    // the files are read by each request, so that each meets its own errors.
    Attributes& numbers()
    {
        if (read_.state() == RecordRead::record) return record_;
        return own_.emplace(entry_);
    }

    const EntryRead& read_;
    const Entry entry_;
    const char* name_;
    Attributes record_;
    std::optional<Attributes> own_;
};

enum class Read { handed, no_battery, failed };

// Reads the battery entry and hands it to the sink; no battery when it is
// gone, no longer a battery or answers no tag.
Read read_battery(const Listing& listing, KnownEntry& known, const FirstRecords& first, int slot,
                  pelmora::BatterySink& sink, bool& more)
{
    DWORD error = ERROR_SUCCESS;
    {
        ReadErrors errors;
        const EntryRead read(listing, known, &first);
        // The entry must be a battery now: a captured tree may have been
        // rewritten in place since it was listed.
        const bool battery = !read.gone() && entry_kind(read.entry()) == Kind::battery;
        if (battery) {
            EntrySource source(read, known.name.c_str());
            if (source.tag(error) != 0) {
                char name[sizeof(PelmoraBatteryReading::name)] = {};
                // Empty when too long: a name cut short could be another entry's.
                if (known.name.size() < sizeof(name)) std::memcpy(name, known.name.data(), known.name.size());
                more = sink.battery(slot, name, source);
                return Read::handed;
            }
        } else if (errors.failed()) {
            error = errors.win32_error();
        }
    }
    return pelmora::out_of_resources(error) ? Read::failed : Read::no_battery;
}

}  // namespace
}  // namespace layer

bool pelmora::each_battery(BatterySink& sink)
{
    using namespace layer;
    std::uint32_t code;
    if (fail_this_call(Call::ReadingListing, code)) return fail(code, false);
    Listing listing;
    // A battery listed for the first time was read to be classified: that
    // record is the reading's.
    const FirstRecords first;
    {
        ReadErrors errors;
        if (!list_entries(listing, true) || errors.failed()) return false;
    }
    int slot = 0;
    bool more = true;
    for (const auto& known : listing.all()) {
        if (known->kind != Kind::battery || !has_interface_path(known->name)) continue;
        if (++slot > 2 || !more) break;
        if (read_battery(listing, *known, first, slot, sink, more) == Read::failed) return false;
    }
    return true;
}
