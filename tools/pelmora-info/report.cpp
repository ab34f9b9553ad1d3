#include "report.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace info {
namespace {

// Big enough for any text the platform may hold (a page of UTF-8, as UTF-16).
constexpr int kTextBytes = 8200;

Reading<std::uint32_t> capacity(std::uint32_t mwh)
{
    return mwh == PELMORA_UNKNOWN_CAPACITY ? Reading<std::uint32_t>::unknown() : Reading<std::uint32_t>::of(mwh);
}

template <typename Query>
Reading<std::string> text(Query query)
{
    std::vector<char> buffer(kTextBytes, 0);
    if (!query(buffer.data(), kTextBytes)) return Reading<std::string>::unavailable();
    return Reading<std::string>::of(utf8_from_utf16le(buffer.data(), buffer.size()));
}

Battery read_battery(CPelmora& pelmora, int slot)
{
    Battery b;
    b.slot = slot;
    b.device_name = text([&](char* p, int n) { return pelmora.GetDeviceName(slot, p, n); });
    b.manufacturer = text([&](char* p, int n) { return pelmora.GetManufactureName(slot, p, n); });
    b.serial_number = text([&](char* p, int n) { return pelmora.GetSerialNumber(slot, p, n); });
    char chemistry[5] = {};
    if (pelmora.GetChemistry(slot, chemistry)) b.chemistry = Reading<std::string>::of(std::string(chemistry));
    // 0 is the library's failure value, and no real date.
    const unsigned date = pelmora.GetManufactureDate(slot);
    if (date != 0) {
        char shown[16];
        std::snprintf(shown, sizeof(shown), "%04u-%02u-%02u", date / 10000, date / 100 % 100, date % 100);
        b.manufacture_date = Reading<std::string>::of(shown);
    }
    b.design_mwh = capacity(pelmora.GetDesignCapacity(slot));
    b.full_mwh = capacity(pelmora.GetMaximunCapacity(slot));
    b.remaining_mwh = capacity(pelmora.GetRemainingCapacity(slot));
    b.cycle_count = Reading<std::uint32_t>::of(pelmora.GetCycleCount(slot));
    const int voltage = pelmora.GetVoltage(slot);
    b.voltage_mv = voltage == PELMORA_UNKNOWN_VOLTAGE ? Reading<std::int32_t>::unknown() : Reading<std::int32_t>::of(voltage);
    const int rate = pelmora.GetRate(slot);
    b.rate_mw = rate == PELMORA_UNKNOWN_RATE ? Reading<std::int32_t>::unknown() : Reading<std::int32_t>::of(rate);
    // The library gives 0 where no current can be derived.
    b.current_ma = b.rate_mw.known() && b.voltage_mv.known() && b.voltage_mv.value != 0
                       ? Reading<std::int32_t>::of(pelmora.GetCurrent(slot))
                       : Reading<std::int32_t>::unknown();
    // 0 °C and a failed query are both 0; a battery at exactly 0 °C is the rarer.
    const int celsius = static_cast<int>(pelmora.GetTemperature(slot));
    if (celsius != 0) b.temperature_c = Reading<std::int32_t>::of(celsius);
    switch (pelmora.IsCharing(slot)) {
    case 1: b.state = ChargeState::charging; break;
    case 2: b.state = ChargeState::ac; break;
    default: b.state = b.rate_mw.known() && b.rate_mw.value < 0 ? ChargeState::discharging : ChargeState::unknown;
    }
    return b;
}

}  // namespace

std::string escape_controls(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, which terminals obey too.
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned char>(text[++i]));
            out += escaped;
        } else if (byte == '\\') {
            out += "\\\\";  // so an escape in the text cannot pass for one of ours
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

namespace {

std::string thousandths(std::int64_t value)
{
    char shown[32];
    const std::int64_t magnitude = value < 0 ? -value : value;
    std::snprintf(shown, sizeof(shown), "%s%lld.%03lld", value < 0 ? "-" : "", static_cast<long long>(magnitude / 1000),
                  static_cast<long long>(magnitude % 1000));
    return shown;
}

template <typename T, typename Show>
std::string shown(const Reading<T>& reading, Show show)
{
    switch (reading.kind) {
    case Reading<T>::Kind::value: return show(reading.value);
    case Reading<T>::Kind::unknown: return "unknown";
    case Reading<T>::Kind::unavailable: break;
    }
    return "unavailable";
}

std::string as_text(const Reading<std::string>& reading)
{
    return shown(reading, [](const std::string& s) { return s.empty() ? std::string("(none)") : escape_controls(s); });
}

std::string watt_hours(const Reading<std::uint32_t>& reading)
{
    return shown(reading, [](std::uint32_t mwh) { return thousandths(mwh) + " Wh"; });
}

// part ÷ whole as a whole percentage, when both are known.
std::string ratio(const Reading<std::uint32_t>& part, const Reading<std::uint32_t>& whole, const char* name)
{
    if (!part.known() || !whole.known() || whole.value == 0) return "";
    return " (" + std::string(name) + " " + std::to_string(static_cast<std::uint64_t>(part.value) * 100 / whole.value) + " %)";
}

// How each state and line status shows: in the report, and as a JSON key.
struct Names {
    const char* shown;
    const char* key;
};

Names names_of(ChargeState state)
{
    switch (state) {
    case ChargeState::charging: return {"charging", "charging"};
    case ChargeState::discharging: return {"discharging", "discharging"};
    case ChargeState::ac: return {"on external power", "ac"};
    case ChargeState::unknown: break;
    }
    return {"unknown", "unknown"};
}

Names names_of(LineStatus line)
{
    switch (line) {
    case LineStatus::online: return {"on line", "online"};
    case LineStatus::offline: return {"off line", "offline"};
    case LineStatus::unknown: break;
    }
    return {"unknown", "unknown"};
}

std::string duration(const Reading<std::uint32_t>& seconds)
{
    return shown(seconds, [](std::uint32_t s) {
        char text[32];
        std::snprintf(text, sizeof(text), "%u:%02u", s / 3600, s / 60 % 60);
        return std::string(text);
    });
}

void line(std::string& out, const char* label, const std::string& value)
{
    char head[40];
    std::snprintf(head, sizeof(head), "  %-22s", (std::string(label) + ":").c_str());
    out += head + value + "\n";
}

template <typename T>
nlohmann::json json_of(const Reading<T>& reading)
{
    return reading.known() ? nlohmann::json(reading.value) : nlohmann::json(nullptr);
}

}  // namespace

Report read_report(CPelmora& pelmora)
{
    Report report;
    // Only2ndBatt enumerates as EnumBattery does and also tells the flag.
    report.only_second = pelmora.Only2ndBatt();
    report.battery_count = pelmora.m_nBatteryCount;
    if (pelmora.m_hBattery1 != PELMORA_INVALID_HANDLE) report.batteries.push_back(read_battery(pelmora, 1));
    if (pelmora.m_hBattery2 != PELMORA_INVALID_HANDLE) report.batteries.push_back(read_battery(pelmora, 2));

    System& s = report.system;
    const unsigned ac = pelmora.GetPowerStatus();
    s.ac_line = ac == 1 ? LineStatus::online : ac == 0 ? LineStatus::offline : LineStatus::unknown;  // 255 and beyond
    const unsigned percent = pelmora.GetTotalRemaingPercentage();
    s.percent = percent == PELMORA_UNKNOWN_PERCENTAGE ? Reading<std::uint32_t>::unknown() : Reading<std::uint32_t>::of(percent);
    const unsigned seconds = pelmora.GetRemaningTime();
    s.seconds = seconds == PELMORA_UNKNOWN_TIME ? Reading<std::uint32_t>::unknown() : Reading<std::uint32_t>::of(seconds);
    s.remaining_mwh = capacity(pelmora.GetTotalRemainingCapacity());
    return report;
}

Firmware read_firmware(int battery, int index)
{
    Firmware f;
    f.battery = battery;
    f.index = index;
    const int value = GetBatteryDesignInfo(battery, index);
    // -1 is the library's failure value; a firmware answer of all ones looks the same.
    f.value = value == -1 ? Reading<std::int32_t>::unavailable() : Reading<std::int32_t>::of(value);
    return f;
}

std::string render_text(const Report& report)
{
    std::string out;
    if (report.batteries.empty()) out += "No batteries found.\n\n";
    for (const Battery& b : report.batteries) {
        out += "Battery in slot " + std::to_string(b.slot) + "\n";
        line(out, "device name", as_text(b.device_name));
        line(out, "manufacturer", as_text(b.manufacturer));
        line(out, "serial number", as_text(b.serial_number));
        line(out, "chemistry", as_text(b.chemistry));
        line(out, "manufacture date", as_text(b.manufacture_date));
        line(out, "design capacity", watt_hours(b.design_mwh));
        line(out, "full-charge capacity", watt_hours(b.full_mwh) + ratio(b.full_mwh, b.design_mwh, "health"));
        line(out, "remaining capacity", watt_hours(b.remaining_mwh) + ratio(b.remaining_mwh, b.full_mwh, "charge"));
        line(out, "voltage", shown(b.voltage_mv, [](std::int32_t mv) { return thousandths(mv) + " V"; }));
        line(out, "rate", shown(b.rate_mw, [](std::int32_t mw) { return (mw > 0 ? "+" : "") + thousandths(mw) + " W"; }));
        line(out, "current", shown(b.current_ma, [](std::int32_t ma) { return std::to_string(ma) + " mA"; }));
        line(out, "state", names_of(b.state).shown);
        line(out, "cycle count", shown(b.cycle_count, [](std::uint32_t n) { return std::to_string(n); }));
        line(out, "temperature", shown(b.temperature_c, [](std::int32_t c) { return std::to_string(c) + " °C"; }));
        out += "\n";
    }
    const System& s = report.system;
    out += "System\n";
    line(out, "external power", names_of(s.ac_line).shown);
    line(out, "remaining", shown(s.percent, [](std::uint32_t p) { return std::to_string(p) + " %"; }));
    line(out, "time remaining", duration(s.seconds));
    line(out, "remaining capacity", watt_hours(s.remaining_mwh));
    if (report.firmware) {
        const Firmware& f = *report.firmware;
        out += "\nFirmware\n";
        line(out, ("battery " + std::to_string(f.battery) + ", item " + std::to_string(f.index)).c_str(),
             shown(f.value, [](std::int32_t v) {
                 char text[32];
                 std::snprintf(text, sizeof(text), "%d (0x%08X)", v, static_cast<unsigned>(v));
                 return std::string(text);
             }));
    }
    return out;
}

std::string render_json(const Report& report, bool pretty)
{
    nlohmann::json root;
    root["battery_count"] = report.battery_count;
    root["only_second_battery"] = report.only_second;
    root["batteries"] = nlohmann::json::array();
    for (const Battery& b : report.batteries) {
        root["batteries"].push_back({
            {"slot", b.slot},
            {"device_name", json_of(b.device_name)},
            {"manufacturer", json_of(b.manufacturer)},
            {"serial_number", json_of(b.serial_number)},
            {"chemistry", json_of(b.chemistry)},
            {"manufacture_date", json_of(b.manufacture_date)},
            {"design_capacity_mwh", json_of(b.design_mwh)},
            {"full_charge_capacity_mwh", json_of(b.full_mwh)},
            {"remaining_capacity_mwh", json_of(b.remaining_mwh)},
            {"voltage_mv", json_of(b.voltage_mv)},
            {"rate_mw", json_of(b.rate_mw)},
            {"current_ma", json_of(b.current_ma)},
            {"state", names_of(b.state).key},
            {"cycle_count", json_of(b.cycle_count)},
            {"temperature_c", json_of(b.temperature_c)},
        });
    }
    const System& s = report.system;
    root["system"] = {
        {"ac_line", names_of(s.ac_line).key},
        {"remaining_percent", json_of(s.percent)},
        {"remaining_time_s", json_of(s.seconds)},
        {"remaining_capacity_mwh", json_of(s.remaining_mwh)},
    };
    if (report.firmware) {
        root["firmware"] = {{"battery", report.firmware->battery},
                            {"index", report.firmware->index},
                            {"value", json_of(report.firmware->value)}};
    }
    // Texts from a battery may hold anything; never let a bad byte abort.
    return root.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string render_compact(const Report& report)
{
    std::string out;
    for (const Battery& b : report.batteries) {
        out += "battery " + std::to_string(b.slot) + ": " +
               shown(b.remaining_mwh, [](std::uint32_t v) { return thousandths(v) + " Wh"; }) +
               ratio(b.remaining_mwh, b.full_mwh, "charge") + ", " +
               shown(b.rate_mw, [](std::int32_t mw) { return (mw > 0 ? "+" : "") + thousandths(mw) + " W"; }) + ", " +
               names_of(b.state).shown + "\n";
    }
    if (report.batteries.empty()) out += "no batteries\n";
    const System& s = report.system;
    out += "system: " + std::string(names_of(s.ac_line).shown) + ", " +
           shown(s.percent, [](std::uint32_t p) { return std::to_string(p) + " %"; }) + ", " + duration(s.seconds) +
           " left\n";
    return out;
}

std::string utf8_from_utf16le(const char* bytes, std::size_t size)
{
    std::string out;
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t code = unit(i);
        if (code == 0) break;
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < size && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace info
