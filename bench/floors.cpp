/*
 * Answers the same questions as the library by plain path reads, to give the time the library is
 * measured against. The answers are built from read(), which fetches one attribute, and number(),
 * which parses it; identity() hashes the battery's texts first, and scan() walks the tree for
 * supplies and other batteries. The results are folded into one integer so that the work can't be
 * optimised away; the sum itself is no usable figure. The two open counters are plain globals that
 * grow with each call and are not reset here.
 */
#include "floors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace floors {

// Counts attempts: it is raised before the open, so an attribute that doesn't exist counts too.
// Not atomic, so the floors belong on one thread.
int attribute_opens = 0;
int directory_opens = 0;

namespace {

// Reads root/entry/attribute into buf; its length, or -1.
long read(const std::string& root, const char* entry, const char* attribute, char* buf, std::size_t size)
{
    char path[512];
    std::snprintf(path, sizeof(path), "%s/%s/%s", root.c_str(), entry, attribute);
    ++attribute_opens;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte is held back for the terminator: a 32-byte buffer takes at most 31 characters, and
    // longer text is cut.
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// `missing` comes back only when the file can't be read. strtoll stops at the trailing newline,
// and text without digits gives 0.
long long number(const std::string& root, const char* entry, const char* attribute, long long missing = -1)
{
    char buf[64];
    if (read(root, entry, attribute, buf, sizeof(buf)) < 0) return missing;
    return std::strtoll(buf, nullptr, 10);
}

// An FNV-1a step per byte. The state is passed in and returned, so that several texts can be
// chained into one hash.
std::uint32_t hash(std::uint32_t h, const char* text)
{
    for (; *text; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 16777619U;
    return h;
}

// present, then the identity texts; kept receives the maker's.
std::uint32_t identity(const std::string& root, const char* entry, char* maker)
{
    // A battery with no `present` attribute counts as present; one that says 0 ends here with tag
    // 0, before any text is read.
    if (number(root, entry, "present", 1) == 0) return 0;
    std::uint32_t h = hash(2166136261U, entry);
    char text[256];
    read(root, entry, "manufacturer", maker, 256);
    h = hash(h, maker);
    read(root, entry, "model_name", text, sizeof(text));
    h = hash(h, text);
    read(root, entry, "serial_number", text, sizeof(text));
    return hash(h, text);
}

// µAh turned into mWh needs the design voltage, when no µWh figure exists.
long long energy(const std::string& root, const char* entry, const char* energy_name, const char* charge_name,
                 long long& design_uv)
{
    const long long uwh = number(root, entry, energy_name);
    // µWh to mWh.
    if (uwh >= 0) return uwh / 1000;
    const long long uah = number(root, entry, charge_name);
    if (uah < 0) return -1;
    // design_uv is shared between calls: negative means not read yet, so callers start it at -1
    // and a second conversion doesn't open the file again. For example 4,000,000 µAh at 11,100,000
    // µV gives 44,400 mWh.
    if (design_uv < 0) design_uv = number(root, entry, "voltage_min_design");
    return uah * design_uv / 1000000000;
}

bool is_supply(const char* type)
{
    // Prefixes are compared because the text read from the file still ends in a newline; this also
    // lets longer names that begin with USB through.
    return std::strncmp(type, "Mains", 5) == 0 || std::strncmp(type, "USB", 3) == 0 ||
           std::strncmp(type, "Wireless", 8) == 0;
}

// Every entry but `self`: a supply's `online`, or a battery's `status`.
template <typename Battery>
int scan(const std::string& root, const char* self, Battery battery)
{
    ++directory_opens;
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) return -1;
    int online = 0;
    while (const dirent* item = readdir(dir)) {
        // An empty `self` matches no entry, so the whole tree is walked. Names starting with a dot
        // cover the directory's own two links.
        if (item->d_name[0] == '.' || std::strcmp(item->d_name, self) == 0) continue;
        char type[32], scope[32];
        if (read(root, item->d_name, "type", type, sizeof(type)) < 0) continue;
        const bool supply = is_supply(type), battery_entry = std::strncmp(type, "Battery", 7) == 0;
        if (!supply && !battery_entry) continue;
        // A mouse's battery, or its charger, is not the computer's.
        if (read(root, item->d_name, "scope", scope, sizeof(scope)) > 0 && std::strncmp(scope, "Device", 6) == 0) continue;
        if (supply) {
            // One supply on line is enough, so the result is 1 or 0; -1 is kept for a root that
            // can't be opened.
            online |= number(root, item->d_name, "online", 0) > 0;
        } else {
            battery(item->d_name);
        }
    }
    closedir(dir);
    return online;
}

}  // namespace

std::uint32_t tag(const Entry& e)
{
    char maker[256];
    return identity(e.root, e.name.c_str(), maker);
}

std::uint64_t information(const Entry& e)
{
    char maker[256];
    const char* n = e.name.c_str();
    std::uint64_t sum = identity(e.root, n, maker);
    char technology[32];
    read(e.root, n, "technology", technology, sizeof(technology));
    // Passed to both conversions below, so the design voltage is read at most once when it exists.
    long long design_uv = -1;
    sum += static_cast<std::uint64_t>(energy(e.root, n, "energy_full_design", "charge_full_design", design_uv));
    sum += static_cast<std::uint64_t>(energy(e.root, n, "energy_full", "charge_full", design_uv));
    return sum + static_cast<std::uint64_t>(number(e.root, n, "cycle_count")) + static_cast<unsigned char>(technology[0]);
}

std::uint64_t temperature(const Entry& e)
{
    char maker[256];
    // temp is in tenths of a degree Celsius and 2732 shifts it to tenths of a kelvin: 250 becomes
    // 2982.
    return identity(e.root, e.name.c_str(), maker) + static_cast<std::uint64_t>(number(e.root, e.name.c_str(), "temp") + 2732);
}

std::uint64_t manufacture_date(const Entry& e)
{
    char maker[256];
    const char* n = e.name.c_str();
    // Packs the date into decimal digits: month 5 and day 9 end the number in 0509.
    return identity(e.root, n, maker) + static_cast<std::uint64_t>(number(e.root, n, "manufacture_year") * 10000 +
                                                                    number(e.root, n, "manufacture_month") * 100 +
                                                                    number(e.root, n, "manufacture_day"));
}

std::uint64_t manufacturer(const Entry& e)
{
    char maker[256];
    // identity() has already read the maker's text, so its length costs no second open.
    return identity(e.root, e.name.c_str(), maker) + std::strlen(maker);
}

std::uint64_t status(const Entry& e)
{
    char maker[256], state[32], level[32];
    const char* n = e.name.c_str();
    std::uint64_t sum = identity(e.root, n, maker);
    read(e.root, n, "status", state, sizeof(state));
    read(e.root, n, "capacity_level", level, sizeof(level));
    long long design_uv = -1;
    sum += static_cast<std::uint64_t>(energy(e.root, n, "energy_now", "charge_now", design_uv));
    sum += static_cast<std::uint64_t>(number(e.root, n, "voltage_now") / 1000);
    long long uw = number(e.root, n, "power_now");
    if (uw < 0) {
        // The energy conversion above may have read the voltage already. µA times µV over
        // 1,000,000 is µW: 2,000,000 µA at 11,100,000 µV gives 22,200,000 µW, added below as
        // 22,200 mW.
        if (design_uv < 0) design_uv = number(e.root, n, "voltage_min_design");
        uw = number(e.root, n, "current_now") * design_uv / 1000000;
    }
    // Just the line state is wanted, so the callback does nothing; other batteries still cost
    // their type and scope reads, because the walk can't tell what they are without them.
    const int online = scan(e.root, n, [](const char*) {});
    return sum + static_cast<std::uint64_t>(uw / 1000) + static_cast<std::uint64_t>(online) + static_cast<unsigned char>(state[0]);
}

std::uint64_t system_power(const std::string& root)
{
    long long full = 0, remaining = 0, rate = 0;
    const int online = scan(root, "", [&](const char* n) {
        // An absent battery adds nothing to the three sums.
        if (number(root, n, "present", 1) == 0) return;
        char state[32];
        read(root, n, "status", state, sizeof(state));
        long long design_uv = -1;
        full += energy(root, n, "energy_full", "charge_full", design_uv);
        remaining += energy(root, n, "energy_now", "charge_now", design_uv);
        long long uw = number(root, n, "power_now");
        if (uw < 0) {
            if (design_uv < 0) design_uv = number(root, n, "voltage_min_design");
            uw = number(root, n, "current_now") * design_uv / 1000000;
        }
        rate += uw / 1000;
    });
    // The sums are taken over all batteries before dividing, so a large battery weighs more than a
    // small one. With no full capacity the percentage is 255, and with no positive rate the time
    // is -1; 30,000 mWh at 15,000 mW gives 7200 seconds.
    const long long percent = full > 0 ? remaining * 100 / full : 255;
    const long long seconds = rate > 0 ? remaining * 3600 / rate : -1;
    return static_cast<std::uint64_t>(online + percent + seconds + remaining);
}

std::uint64_t full_report(const std::string& root)
{
    // Each battery's every attribute once, then the tree's summary, which
    // reads the figures again only because it is a separate answer.
    std::uint64_t sum = 0;
    scan(root, "", [&](const char* n) {
        char text[256];
        for (const char* attribute : {"present", "manufacturer", "model_name", "serial_number", "technology",
                                      "status", "capacity_level"}) {
            if (read(root, n, attribute, text, sizeof(text)) > 0) sum += static_cast<unsigned char>(text[0]);
        }
        for (const char* attribute : {"energy_full_design", "energy_full", "energy_now", "charge_full_design", "charge_full",
                                      "charge_now", "voltage_min_design", "voltage_now", "power_now", "current_now",
                                      "cycle_count", "temp", "manufacture_year", "manufacture_month", "manufacture_day"}) {
            // A missing attribute reads as 0 and leaves the sum alone, so energy- and
            // charge-reporting batteries can share one list.
            sum += static_cast<std::uint64_t>(number(root, n, attribute, 0));
        }
    });
    return sum;
}

}  // namespace floors
