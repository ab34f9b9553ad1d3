/*
 * Turns a power-supply tree into battery and system figures. raw_floor_open comes first and fills
 * a raw_tree with open uevent descriptors, which raw_floor_close gives back. Between the two,
 * raw_floor_read_supplies can run any number of times, as it keeps no state outside the caller's
 * structures. In each pass, parse points a record's values into the record's own text, small
 * helpers turn them into numbers and energies, and the loop both describes batteries and gathers
 * the sums from which the system figures are worked out at the end.
 */
#include "raw_floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The values index kKeys and both arrays of struct record, so a new key needs the same place in
   kKeys. K_READING_KEYS equals K_USB_TYPE, which makes it the count of the keys before it. */
enum key {
    K_TYPE, K_STATUS, K_PRESENT, K_TECHNOLOGY, K_CYCLE_COUNT, K_VOLTAGE_MIN_DESIGN, K_VOLTAGE_MAX_DESIGN,
    K_VOLTAGE_NOW, K_POWER_NOW, K_CURRENT_NOW, K_ENERGY_FULL_DESIGN, K_ENERGY_FULL, K_ENERGY_NOW,
    K_CHARGE_FULL_DESIGN, K_CHARGE_FULL, K_CHARGE_NOW, K_CAPACITY, K_TEMP, K_MODEL_NAME, K_MANUFACTURER,
    K_SERIAL_NUMBER, K_ONLINE, K_SCOPE, K_READING_KEYS,
    /* Only the supplies' exposition looks for these: the readings' floor
       parses no more than its figures need. */
    K_USB_TYPE = K_READING_KEYS, K_CAPACITY_LEVEL, K_COUNT
};

static const char* const kKeys[K_COUNT] = {
    "TYPE", "STATUS", "PRESENT", "TECHNOLOGY", "CYCLE_COUNT", "VOLTAGE_MIN_DESIGN", "VOLTAGE_MAX_DESIGN",
    "VOLTAGE_NOW", "POWER_NOW", "CURRENT_NOW", "ENERGY_FULL_DESIGN", "ENERGY_FULL", "ENERGY_NOW",
    "CHARGE_FULL_DESIGN", "CHARGE_FULL", "CHARGE_NOW", "CAPACITY", "TEMP", "MODEL_NAME", "MANUFACTURER",
    "SERIAL_NUMBER", "ONLINE", "SCOPE", "USB_TYPE", "CAPACITY_LEVEL",
};

/* One parsed uevent. A value points into text and has no terminator, so its length must go with
   it, and length means something only where value is not NULL. The next parse into the record
   overwrites both. */
struct record {
    char text[4096];
    const char* value[K_COUNT];
    int length[K_COUNT];
};

/* The first `keys` of kKeys from the record read from fd; inlined with
   each count, so that the readings' parse is what it was without these. */
static inline __attribute__((always_inline)) void parse(int fd, struct record* r, int keys)
{
    /* Clearing the pointers first makes a failed or empty read leave every key missing, instead of
       showing the previous entry's values. */
    memset(r->value, 0, sizeof(r->value));
    const ssize_t n = pread(fd, r->text, sizeof(r->text), 0);
    if (n <= 0) return;
    const char* at = r->text;
    const char* end = r->text + n;
    while (at < end) {
        const char* eol = memchr(at, '\n', (size_t)(end - at));
        if (eol == NULL) eol = end;
        if (eol - at > 13 && memcmp(at, "POWER_SUPPLY_", 13) == 0) {
            const char* key = at + 13;
            const char* eq = memchr(key, '=', (size_t)(eol - key));
            if (eq != NULL) {
                const size_t length = (size_t)(eq - key);
                for (int k = 0; k < keys; ++k) {
                    /* Comparing lengths first keeps CAPACITY from matching a CAPACITY_LEVEL line.
                       If a key came twice, the later line would win. */
                    if (strlen(kKeys[k]) == length && memcmp(kKeys[k], key, length) == 0) {
                        r->value[k] = eq + 1;
                        r->length[k] = (int)(eol - eq - 1);
                        break;
                    }
                }
            }
        }
        at = eol + 1;
    }
}

static int is(const struct record* r, int k, const char* text)
{
    return r->value[k] != NULL && (size_t)r->length[k] == strlen(text) && memcmp(r->value[k], text, r->length[k]) == 0;
}

/* -1 when missing or not a plain non-negative... any sign allowed: *ok says. */
static long long number(const struct record* r, int k, int* ok)
{
    *ok = 0;
    /* Each failure gives 0 with *ok at 0, so a caller has to look at ok to tell it from a real
       zero. A lone minus sign, a plus sign or a space fails too. */
    if (r->value[k] == NULL || r->length[k] == 0) return 0;
    long long v = 0;
    int i = 0, negative = 0;
    if (r->value[k][0] == '-') negative = i = 1;
    if (i >= r->length[k]) return 0;
    for (; i < r->length[k]; ++i) {
        const char c = r->value[k][i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    *ok = 1;
    return negative ? -v : v;
}

/* Microvolts for turning charge into energy: the minimum design voltage, else the maximum, else
   the present one. A zero or negative value counts as missing, and -1 means none of the three will
   do. */
static long long design_voltage(const struct record* r)
{
    const int keys[] = {K_VOLTAGE_MIN_DESIGN, K_VOLTAGE_MAX_DESIGN, K_VOLTAGE_NOW};
    for (int i = 0; i < 3; ++i) {
        int ok;
        const long long v = number(r, keys[i], &ok);
        if (ok && v > 0) return v;
    }
    return -1;
}

/* Prefers the energy key and falls back on charge times voltage when that is missing or negative;
   -1 means unknown. */
static long long energy_mwh(const struct record* r, int energy, int charge)
{
    int ok;
    long long mwh;
    const long long uwh = number(r, energy, &ok);
    if (ok && uwh >= 0) {
        mwh = uwh / 1000;
    } else {
        const long long uah = number(r, charge, &ok);
        if (!ok || uah < 0) return -1;
        const long long uv = design_voltage(r);
        if (uv < 0) return -1;
        /* Microamp-hours times microvolts is 10^-12 Wh, so dividing by 10^9 gives mWh: 4,000,000
           µAh at 11,400,000 µV is 45,600 mWh. */
        mwh = uah * uv / 1000000000;
    }
    return mwh >= 0xFFFFFFFFLL ? -1 : mwh;
}

/* out must hold 128 bytes: a longer value is cut at 127 and a missing one becomes an empty string. */
static void text(const struct record* r, int k, char* out)
{
    const int n = r->value[k] == NULL ? 0 : r->length[k] < 127 ? r->length[k] : 127;
    if (n > 0) memcpy(out, r->value[k], (size_t)n);
    out[n] = '\0';
}

/* Runs of digits compare as numbers, so BAT2 sorts before BAT10, where a plain byte comparison
   would put BAT10 first. */
static int natural_less(const char* a, const char* b)
{
    while (*a && *b) {
        if (*a >= '0' && *a <= '9' && *b >= '0' && *b <= '9') {
            char *ea, *eb;
            const unsigned long x = strtoul(a, &ea, 10), y = strtoul(b, &eb, 10);
            if (x != y) return x < y;
            a = ea, b = eb;
            continue;
        }
        if (*a != *b) return (unsigned char)*a < (unsigned char)*b;
        ++a, ++b;
    }
    return *a == '\0' && *b != '\0';
}

int raw_floor_open(struct raw_tree* tree, const char* root)
{
    tree->count = 0;
    DIR* dir = opendir(root);
    if (dir == NULL) return -1;
    const int rootfd = dirfd(dir);
    struct dirent* item;
    while ((item = readdir(dir)) != NULL && tree->count < RAW_FLOOR_ENTRIES) {
        /* The length limit leaves room in path for the name, /uevent and the terminator: at most
           39 + 7 + 1 = 47 of 64 bytes. */
        if (item->d_name[0] == '.' || strlen(item->d_name) >= 40) continue;
        char path[64];
        strcpy(path, item->d_name);
        strcat(path, "/uevent");
        const int fd = openat(rootfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        int at = tree->count++;
        /* Insertion sort: larger names move up one slot, and the new name and descriptor are
           written once their place is found. */
        while (at > 0 && natural_less(item->d_name, tree->entry[at - 1].name)) {
            tree->entry[at] = tree->entry[at - 1];
            --at;
        }
        strcpy(tree->entry[at].name, item->d_name);
        tree->entry[at].fd = fd;
    }
    /* This closes rootfd too; the uevent descriptors stay open and belong to the tree until
       raw_floor_close. */
    closedir(dir);
    return 0;
}

void raw_floor_close(struct raw_tree* tree)
{
    for (int i = 0; i < tree->count; ++i) close(tree->entry[i].fd);
    tree->count = 0;
}

/* The USB type among the kernel's names into out; out untouched for any other text. */
static void usb_type(const char* text, int length, char* out)
{
    /* The longest name, BrickID, takes exactly the 8 bytes of raw_supply.usb_type with its
       terminator; a longer one would need a larger field. */
    static const char* const kTypes[] = {"SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID"};
    for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i) {
        if (strlen(kTypes[i]) == (size_t)length && memcmp(kTypes[i], text, (size_t)length) == 0) {
            strcpy(out, kTypes[i]);
            return;
        }
    }
}

static void supply(const struct record* r, struct raw_supply* s)
{
    memset(s, 0, sizeof(*s));
    s->low = -1;
    const char* type = r->value[K_TYPE];
    const int length = type == NULL ? 0 : r->length[K_TYPE];
    s->kind = is(r, K_TYPE, "Battery") ? RAW_KIND_BATTERY : is(r, K_TYPE, "UPS") ? RAW_KIND_UPS
              : is(r, K_TYPE, "Mains") ? RAW_KIND_MAINS : is(r, K_TYPE, "Wireless") ? RAW_KIND_WIRELESS : RAW_KIND_UNKNOWN;
    if (is(r, K_TYPE, "USB") || is(r, K_TYPE, "BrickID") || (length >= 4 && memcmp(type, "USB_", 4) == 0)) {
        /* An older driver's type names the USB type (USB_C); a newer one
           lists them, the one in force in brackets ("[C] PD PD_PPS"). */
        s->kind = RAW_KIND_USB;
        if (length > 4) usb_type(type + 4, length - 4, s->usb_type);
        else if (is(r, K_TYPE, "BrickID")) strcpy(s->usb_type, "BrickID");
        const char* listed = r->value[K_USB_TYPE];
        if (listed != NULL) {
            const char* open = memchr(listed, '[', (size_t)r->length[K_USB_TYPE]);
            const char* close = open == NULL ? NULL : memchr(open, ']', (size_t)(listed + r->length[K_USB_TYPE] - open));
            /* A bracketed name replaces what the type gave: in "[C] PD PD_PPS" the text between
               the brackets is C, of length 1. Without brackets the whole value must be one known
               name, else usb_type stays as it was. */
            if (close != NULL) usb_type(open + 1, (int)(close - open - 1), s->usb_type);
            else usb_type(listed, r->length[K_USB_TYPE], s->usb_type);
        }
    }
    s->device = is(r, K_SCOPE, "Device");
    if (s->kind != RAW_KIND_BATTERY || !s->device) return;
    /* The level's text decides when it is a known one; otherwise CAPACITY does, where 10 gives low
       and 11 does not. */
    if (is(r, K_CAPACITY_LEVEL, "Low") || is(r, K_CAPACITY_LEVEL, "Critical")) {
        s->low = 1;
    } else if (is(r, K_CAPACITY_LEVEL, "Normal") || is(r, K_CAPACITY_LEVEL, "High") || is(r, K_CAPACITY_LEVEL, "Full")) {
        s->low = 0;
    } else {
        int ok;
        const long long percent = number(r, K_CAPACITY, &ok);
        if (ok && percent >= 0 && percent <= 100) s->low = percent <= 10;
    }
}

/* These go unconverted into raw_battery.state, so their order is tied to the PELMORA_STATE_ values
   the header names. */
enum { UNKNOWN, CHARGING, DISCHARGING, FULL, NOT_CHARGING };

void raw_floor_read(const struct raw_tree* tree, struct raw_report* out) { raw_floor_read_supplies(tree, out, NULL); }

void raw_floor_read_supplies(const struct raw_tree* tree, struct raw_report* out, struct raw_supplies* supplies)
{
    memset(out, 0, sizeof(*out));
    if (supplies != NULL) supplies->count = 0;
    struct record r;
    int have_supply = 0, supply_online = 0, says_online = 0, says_offline = 0;
    int charging = 0, discharging = 0, any_energy = 0, percent_count = 0, rates = 0;
    long long full_sum = 0, remaining_sum = 0, rate_sum = 0, percent_sum = 0;
    for (int i = 0; i < tree->count; ++i) {
        if (supplies != NULL) parse(tree->entry[i].fd, &r, K_COUNT);
        else parse(tree->entry[i].fd, &r, K_READING_KEYS);
        /* Runs before any entry is filtered out, which keeps supply i the description of tree
           entry i. */
        if (supplies != NULL) supply(&r, &supplies->supply[supplies->count++]);
        if (is(&r, K_SCOPE, "Device")) continue;
        int ok;
        if (is(&r, K_TYPE, "Mains") || is(&r, K_TYPE, "USB") || is(&r, K_TYPE, "Wireless") ||
            (r.value[K_TYPE] != NULL && r.length[K_TYPE] > 4 && memcmp(r.value[K_TYPE], "USB_", 4) == 0)) {
            have_supply = 1;
            if (number(&r, K_ONLINE, &ok) >= 1 && ok) supply_online = 1;
            continue;
        }
        /* A missing or unparsable PRESENT counts as present; only a plain zero drops the battery. */
        if (!is(&r, K_TYPE, "Battery") || (number(&r, K_PRESENT, &ok) == 0 && ok)) continue;
        const int state = is(&r, K_STATUS, "Charging") ? CHARGING : is(&r, K_STATUS, "Discharging") ? DISCHARGING
                          : is(&r, K_STATUS, "Full") ? FULL : is(&r, K_STATUS, "Not charging") ? NOT_CHARGING : UNKNOWN;
        charging |= state == CHARGING;
        discharging |= state == DISCHARGING;
        says_online |= state == CHARGING || state == FULL || state == NOT_CHARGING;
        says_offline |= state == DISCHARGING;
        const long long full_only = energy_mwh(&r, K_ENERGY_FULL, K_CHARGE_FULL);
        const long long design = energy_mwh(&r, K_ENERGY_FULL_DESIGN, K_CHARGE_FULL_DESIGN);
        const long long full = full_only >= 0 ? full_only : design;
        const long long remaining = energy_mwh(&r, K_ENERGY_NOW, K_CHARGE_NOW);
        const long long capacity = number(&r, K_CAPACITY, &ok);
        const int percent = ok && capacity >= 0 && capacity <= 100;
        long long magnitude = -1;
        const long long uw = number(&r, K_POWER_NOW, &ok);
        if (ok) {
            magnitude = llabs(uw) / 1000;
        } else {
            const long long ua = number(&r, K_CURRENT_NOW, &ok);
            const long long uv = design_voltage(&r);
            if (ok && uv > 0) magnitude = llabs(ua) * uv / 1000000000;
        }
        const int rate_known = magnitude >= 0 && magnitude <= 0x7FFFFFFF;
        /* The sign comes from the state alone, since the magnitude has dropped the record's own. A
           battery that is neither charging nor discharging gets 0, and that still counts as a
           known rate if the magnitude was in range. */
        const long long rate = !rate_known ? 0 : state == DISCHARGING ? -magnitude : state == CHARGING ? magnitude : 0;
        /* A battery adds to the energy sums only with both figures; otherwise its percentage goes
           to a separate average, so the units do not mix. */
        if (full >= 0 && remaining >= 0) {
            full_sum += full, remaining_sum += remaining, any_energy = 1;
            if (rate_known) rate_sum += rate, ++rates;
        } else if (percent) {
            percent_sum += capacity, ++percent_count;
        }
        /* From the third battery on, only the sums above and this count change, so whatever the
           totals need must stand before this line. */
        if (out->batteries++ >= 2) continue;
        struct raw_battery* b = &out->battery[out->batteries - 1];
        strcpy(b->name, tree->entry[i].name);
        text(&r, K_MODEL_NAME, b->model);
        text(&r, K_MANUFACTURER, b->maker);
        text(&r, K_SERIAL_NUMBER, b->serial);
        /* With no energy figure at all but a valid percentage, the battery is given on a scale of
           100, and percent_unit tells readers not to take the values for mWh. */
        b->percent_unit = design < 0 && full_only < 0 && remaining < 0 && percent;
        b->design = b->percent_unit ? 100 : design;
        b->full = b->percent_unit ? 100 : full;
        b->remaining = remaining >= 0 ? remaining : b->percent_unit ? capacity : -1;
        const long long uv = number(&r, K_VOLTAGE_NOW, &ok);
        b->voltage_mv = ok && uv >= 0 ? uv / 1000 : -1;
        b->rate_known = rate_known;
        b->rate_mw = rate;
        const long long cycles = number(&r, K_CYCLE_COUNT, &ok);
        b->cycles = ok && cycles > 0 ? cycles : 0;
        b->temperature_dc = number(&r, K_TEMP, &ok);
        b->temperature_known = ok;
        b->state = state;
        const long long ua = number(&r, K_CURRENT_NOW, &ok);
        b->current_ma = ok && llabs(ua) / 1000 <= 0x7FFFFFFF ? llabs(ua) / 1000 : -1;
        b->charge_percent = b->remaining >= 0 && b->full > 0 ? (b->remaining * 100 / b->full > 100 ? 100 : b->remaining * 100 / b->full) : -1;
        b->time_to_empty = b->time_to_full = -1;
        const long long m = rate < 0 ? -rate : rate;
        /* The 10 mW minimum rules out a division by zero and the huge times a nearly idle battery
           would give. */
        if (!b->percent_unit && rate_known && b->remaining >= 0 && m >= 10) {
            long long t = -1;
            /* mWh times 3600 over mW is seconds: 30,000 mWh at 15,000 mW gives 7,200. A result
               above one day (86,400 s) is left at -1. */
            if (state == DISCHARGING) t = b->remaining * 3600 / m;
            if (t >= 0 && t <= 86400) b->time_to_empty = t;
            if (state == CHARGING && b->full >= 0) t = (b->full > b->remaining ? b->full - b->remaining : 0) * 3600 / m;
            if (state == CHARGING && t >= 0 && t <= 86400) b->time_to_full = t;
        }
    }
    /* External supplies decide alone when there are any. The batteries' states speak only without
       them, and then one that is charging, full or not charging outweighs a discharging one. */
    const int online = have_supply ? supply_online : says_online ? 1 : 0;
    out->ac_known = have_supply || says_online || says_offline || out->batteries == 0;
    out->ac_online = have_supply || says_online || says_offline ? online : 1;
    /* Weighted by size: 10,000 of 20,000 mWh and 30,000 of 30,000 give 80 %, not the plain mean of
       75. The mean of percentages serves only when there is no usable energy sum. */
    out->remaining_percent = any_energy && full_sum > 0 ? (remaining_sum * 100 / full_sum > 100 ? 100 : remaining_sum * 100 / full_sum)
                             : percent_count > 0 ? percent_sum / percent_count : -1;
    out->time_to_empty = -1;
    if (discharging && rate_sum < 0 && any_energy) {
        const long long t = remaining_sum * 3600 / -rate_sum;
        if (t <= 86400) out->time_to_empty = t;
    }
    out->remaining_mwh = out->batteries > 0 && full_sum > 0 ? remaining_sum : -1;
    out->full_mwh = out->batteries > 0 && full_sum > 0 ? full_sum : -1;
    out->rate_known = out->batteries > 0 && rates > 0;
    out->rate_mw = rate_sum;
    (void)charging;
}
