// Every entry of the power-supply tree as a supply reading: what it is and
// the figures the kernel gives for it, as it gives them.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "attributes.h"
#include "battery_records.h"
#include "entries.h"
#include "kinds.h"
#include "layer.h"
#include "power/supplies.h"
#include "power_state.h"
#include "read_errors.h"

namespace layer {
namespace {

struct Name {
    std::string_view text;
    int value;
};

template <std::size_t N>
std::optional<int> named(std::string_view text, const Name (&names)[N])
{
    for (const Name& name : names) {
        if (name.text == text) return name.value;
    }
    return std::nullopt;
}

// The texts of drivers/power/supply/power_supply_sysfs.c, 6.1: the types
// (USB_* ones name the USB type the older drivers put in the type itself),
// the USB types and the scopes.
constexpr Name kKinds[] = {
    {"Battery", PELMORA_KIND_BATTERY}, {"UPS", PELMORA_KIND_UPS}, {"Mains", PELMORA_KIND_MAINS},
    {"Wireless", PELMORA_KIND_WIRELESS},
};
constexpr Name kUsbTypes[] = {
    {"SDP", PELMORA_USB_SDP}, {"DCP", PELMORA_USB_DCP},       {"CDP", PELMORA_USB_CDP},
    {"ACA", PELMORA_USB_ACA}, {"C", PELMORA_USB_C},           {"PD", PELMORA_USB_PD},
    {"PD_DRP", PELMORA_USB_PD_DRP}, {"PD_PPS", PELMORA_USB_PD_PPS}, {"BrickID", PELMORA_USB_BRICK_ID},
};
constexpr Name kScopes[] = {{"Device", PELMORA_SCOPE_DEVICE}};
// An attribute by its file name: its record's line where the entry has a
// record (none there: not reported), else its file. Its text's length, or
// -1; `failed` when it could not be read.
long text_of(const Entry& entry, const char* name, char* buf, const char*& text, bool& failed)
{
    ReadErrors errors;
    text = buf;
    long length = -1;
    if (entry.record == nullptr) {
        length = read_named_file(entry.dirfd, name, buf);
    } else {
        char key[64];
        int key_length = std::snprintf(key, sizeof(key), "POWER_SUPPLY_");
        for (const char* c = name; *c != '\0' && key_length < 62; ++c) {
            key[key_length++] = static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
        }
        key[key_length++] = '=';
        const std::string_view record(entry.record, static_cast<std::size_t>(entry.record_length));
        for (std::size_t at = 0; at < record.size();) {
            std::size_t eol = record.find('\n', at);
            if (eol == std::string_view::npos) eol = record.size();
            const std::string_view line = record.substr(at, eol - at);
            if (line.substr(0, static_cast<std::size_t>(key_length)) == std::string_view(key, static_cast<std::size_t>(key_length))) {
                text = line.data() + key_length;
                length = static_cast<long>(line.size()) - key_length;
                break;
            }
            at = eol + 1;
        }
    }
    failed = errors.failed();
    return failed ? -1 : length;
}

// A record being filled from one entry.
class SupplyReader {
public:
    SupplyReader(const Entry& entry, PelmoraSupplyReading& r) : entry_(entry), r_(r) {}

    // The attribute's text, when the entry reports it; its bit failed when
    // it could not be read.
    std::optional<std::string_view> text(const char* name, unsigned bit)
    {
        const char* at;
        bool failed = false;
        const long length = text_of(entry_, name, buf_, at, failed);
        if (failed) r_.failed |= bit;
        if (length < 0) return std::nullopt;
        return std::string_view(at, static_cast<std::size_t>(length));
    }

    std::optional<std::int64_t> number(const char* name, unsigned bit)
    {
        const auto value = text(name, bit);
        if (!value) return std::nullopt;
        return parse_number(value->data(), static_cast<long>(value->size()));
    }

    // A number that fits an int (and at least `low`) into `field`.
    void whole(const char* name, unsigned bit, int& field, std::int64_t low = INT32_MIN, std::int64_t high = INT32_MAX)
    {
        const auto value = number(name, bit);
        if (!value || *value < low || *value > high) return;
        field = static_cast<int>(*value);
        r_.known |= bit;
    }

    // A text into `field`, as valid UTF-8 (a bad byte becomes U+FFFD); a
    // text that does not fit is failed, as a reading's is.
    void words(const char* name, unsigned bit, char (&field)[PELMORA_TEXT_BYTES])
    {
        const auto value = text(name, bit);
        if (!value || value->empty()) return;
        if (!copy_utf8(*value, field)) {
            field[0] = '\0';
            r_.failed |= bit;
            return;
        }
        r_.known |= bit;
    }

    template <std::size_t N>
    void one_of(const char* name, unsigned bit, int& field, const Name (&names)[N])
    {
        const auto value = text(name, bit);
        if (!value) return;
        if (const auto found = named(*value, names)) {
            field = *found;
            r_.known |= bit;
        }
    }

private:
    // A bad sequence is one U+FFFD for its longest valid start, as the
    // readings' texts (utf16_from_utf8) and Python's decoder take it.
    static bool copy_utf8(std::string_view text, char (&out)[PELMORA_TEXT_BYTES])
    {
        std::size_t done = 0;
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                                                    : lead >= 0xF0 && lead <= 0xF4 ? 3 : 4;
            // The second byte's range is narrower after E0, ED, F0 and F4.
            const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            std::size_t used = 1;
            for (; extra < 4 && used <= extra && i + used < text.size(); ++used) {
                const auto next = static_cast<unsigned char>(text[i + used]);
                if (next < (used == 1 ? low : 0x80) || next > (used == 1 ? high : 0xBF)) break;
            }
            const bool good = extra == 0 || (extra < 4 && used > extra);
            const char* bytes = good ? text.data() + i : "\xEF\xBF\xBD";
            const std::size_t count = good ? used : 3;
            if (done + count + 1 > sizeof(out)) return false;
            std::memcpy(out + done, bytes, count);
            done += count;
            i += used;
        }
        out[done] = '\0';
        return true;
    }

    const Entry& entry_;
    PelmoraSupplyReading& r_;
    char buf_[kAttributeMax];
};

// One entry's record; false when the entry's type says nothing it is.
void read_supply(const Entry& entry, PelmoraSupplyReading& r)
{
    SupplyReader reader(entry, r);
    if (const auto type = reader.text("type", 0)) {
        if (const auto kind = named(*type, kKinds)) {
            r.kind = *kind;
        } else if (*type == "USB" || type->substr(0, 4) == "USB_" || *type == "BrickID") {
            // 6.1 names the USB type apart (usb_type); older drivers' types
            // carry it (USB_C, USB_PD).
            r.kind = PELMORA_KIND_USB;
            const std::string_view suffix = *type == "BrickID" ? *type : type->substr(type->size() > 3 ? 4 : 3);
            if (const auto usb = named(suffix, kUsbTypes)) {
                r.usb_type = *usb;
                r.known |= PELMORA_SUPPLY_USB_TYPE;
            }
        }
    }
    if (r.kind == PELMORA_KIND_USB) {
        // "Unknown SDP [C] PD": the one in force is in brackets.
        if (const auto listed = reader.text("usb_type", PELMORA_SUPPLY_USB_TYPE)) {
            const auto open = listed->find('[');
            const auto close = open == std::string_view::npos ? open : listed->find(']', open);
            const std::string_view chosen = close != std::string_view::npos ? listed->substr(open + 1, close - open - 1)
                                                                            : *listed;
            if (const auto usb = named(chosen, kUsbTypes)) {
                r.usb_type = *usb;
                r.known |= PELMORA_SUPPLY_USB_TYPE;
            }
        }
    }
    // Every entry not of Device scope is the computer's, as the listing of
    // batteries takes it (an ACPI battery or adapter states no scope).
    reader.one_of("scope", PELMORA_SUPPLY_SCOPE, r.scope, kScopes);
    if ((r.failed & PELMORA_SUPPLY_SCOPE) == 0 && r.scope != PELMORA_SCOPE_DEVICE) {
        r.scope = PELMORA_SCOPE_SYSTEM;
        r.known |= PELMORA_SUPPLY_SCOPE;
    }
    reader.whole("online", PELMORA_SUPPLY_ONLINE, r.online, 0, 1);
    if ((r.known & PELMORA_SUPPLY_ONLINE) == 0) {
        // Drivers give 2 for "online, on a fixed charger" (and others more):
        // on line all the same.
        if (const auto online = reader.number("online", 0); online && *online > 1) {
            r.online = 1;
            r.known |= PELMORA_SUPPLY_ONLINE;
        }
    }
    reader.whole("present", PELMORA_SUPPLY_PRESENT, r.present, 0, 1);
    reader.words("model_name", PELMORA_SUPPLY_MODEL, r.model);
    reader.words("manufacturer", PELMORA_SUPPLY_MANUFACTURER, r.manufacturer);
    reader.words("serial_number", PELMORA_SUPPLY_SERIAL_NUMBER, r.serial_number);
    int percent = 0;
    reader.whole("capacity", PELMORA_SUPPLY_PERCENT, percent, 0, 100);
    r.percent = static_cast<unsigned>(percent);
    {
        ReadErrors errors;
        r.capacity_level = capacity_level(entry);
        if (errors.failed()) r.failed |= PELMORA_SUPPLY_CAPACITY_LEVEL;
        else if (r.capacity_level != PELMORA_LEVEL_UNKNOWN) r.known |= PELMORA_SUPPLY_CAPACITY_LEVEL;
    }
    {
        ReadErrors errors;
        const ChargeState state = read_charge_state(entry);
        r.state = state == ChargeState::charging       ? PELMORA_STATE_CHARGING
                  : state == ChargeState::discharging  ? PELMORA_STATE_DISCHARGING
                  : state == ChargeState::full         ? PELMORA_STATE_FULL
                  : state == ChargeState::not_charging ? PELMORA_STATE_NOT_CHARGING
                                                       : PELMORA_STATE_UNKNOWN;
        if (errors.failed()) r.failed |= PELMORA_SUPPLY_STATE;
        else if (r.state != PELMORA_STATE_UNKNOWN) r.known |= PELMORA_SUPPLY_STATE;
    }
    reader.whole("voltage_now", PELMORA_SUPPLY_VOLTAGE, r.voltage_uv);
    reader.whole("current_now", PELMORA_SUPPLY_CURRENT, r.current_ua);
    reader.whole("voltage_max", PELMORA_SUPPLY_VOLTAGE_MAX, r.voltage_max_uv);
    reader.whole("current_max", PELMORA_SUPPLY_CURRENT_MAX, r.current_max_ua);
    r.known &= ~r.failed;
}

// A system battery without `capacity` (an ACPI battery may leave it out)
// still has its percent: its charge in its own unit, as the readings give it.
void add_own_percent(const Entry& entry, PelmoraSupplyReading& r)
{
    if ((r.known | r.failed) & PELMORA_SUPPLY_PERCENT) return;
    Attributes battery(entry);
    const auto exact = exact_charge(battery);
    if (const auto percent = exact ? exact_percent(*exact) : std::nullopt) {
        r.percent = *percent;
        r.known |= PELMORA_SUPPLY_PERCENT;
    }
}

}  // namespace
}  // namespace layer

namespace pelmora {

bool read_supplies(Supplies& supplies)
{
    using namespace layer;
    supplies.clear();
    Listing listing;
    {
        ReadErrors errors;
        if (!list_entries(listing, true) || errors.failed()) return false;
    }
    int slot = 0;
    for (const auto& known : listing.all()) {
        if (known->name.size() >= PELMORA_TEXT_BYTES) continue;
        const EntryRead read(listing, *known);
        if (read.gone()) continue;
        const Entry entry = read.entry();
        PelmoraSupplyReading r = {};
        std::memcpy(r.name, known->name.data(), known->name.size());
        read_supply(entry, r);
        // The slots PelmoraReadBatteries gives: the computer's batteries in
        // the listing's order, the first two.
        if (known->kind == Kind::battery && fits_device_path(known->name)) {
            ++slot;
            if (slot <= 2) r.slot = slot;
            add_own_percent(entry, r);
        }
        supplies.push_back(r);
    }
    return true;
}

}  // namespace pelmora
