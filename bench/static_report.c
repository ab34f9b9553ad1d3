/* The floor of `pelmora-info --prometheus`: a static C program that prints
   the same bytes from the same tree, reading each record once. With
   "collector" it prints what the default --prometheus prints, leaving out
   the series node_exporter's power-supply collector exports: it lists each
   battery's directory once to see which attribute files are there. Every
   entry is described as a supply too, from the same read of its record.
   Usage: static_report [ROOT [collector]] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "raw_floor.h"

/* The whole report gathers here and leaves in main's write loop; used, not a terminator, marks its
   end. */
static char out[65536];
static size_t used;

static void put(const char* text)
{
    const size_t n = strlen(text);
    if (used + n < sizeof(out)) memcpy(out + used, text, n), used += n;
}

/* Prints thousandths as a decimal with integer arithmetic, so mWh come out as Wh. The sign is put
   separately because -500 / 1000 is 0 and would lose it: -500 gives -0.500. */
static void thousandths(long long v, char* text)
{
    const long long m = v < 0 ? -v : v;
    sprintf(text, "%s%lld.%03lld", v < 0 ? "-" : "", m / 1000, m % 1000);
}

/* Callers pass mWh times 36, which is tenths of a joule since 1 mWh is 3.6 J: 25,000 mWh becomes
   900,000 and prints as 90000.0. */
static void deci(long long v, char* text)
{
    const long long m = v < 0 ? -v : v;
    sprintf(text, "%s%lld.%lld", v < 0 ? "-" : "", m / 10, m % 10);
}

/* Escapes the three characters that the Prometheus text format does not allow bare in a label
   value, as the names and models come from the tree unchanged. */
static void label(const char* text)
{
    for (; *text; ++text) {
        if (*text == '\\') put("\\\\");
        else if (*text == '"') put("\\\"");
        else if (*text == '\n') put("\\n");
        else {
            const char c[2] = {*text, 0};
            put(c);
        }
    }
}

/* Each value is at once the index into kFamilies and kAttributes and the bit in collector_files'
   result, so all of them must keep one order. TO_FULL has to stay last, as the loops run up to it. */
enum { CHARGE, ENERGY, FULL, DESIGN, POWER, CURRENT, VOLTAGE, CYCLES, PRESENT, TEMP, EMPTY, TO_FULL };

/* Writes one figure of b into text and returns 1, or returns 0 and leaves text alone when the
   figure is unknown. The three energy cases also refuse a percent_unit battery, whose values are
   percentages and would read as Wh. */
static int value(const struct raw_battery* b, int figure, char* text)
{
    switch (figure) {
    case CHARGE: if (b->charge_percent < 0) return 0; sprintf(text, "%lld", b->charge_percent); return 1;
    case ENERGY: if (b->percent_unit || b->remaining < 0) return 0; thousandths(b->remaining, text); return 1;
    case FULL: if (b->percent_unit || b->full < 0) return 0; thousandths(b->full, text); return 1;
    case DESIGN: if (b->percent_unit || b->design < 0) return 0; thousandths(b->design, text); return 1;
    /* The magnitude is printed here; the direction shows only in the sign of
       pelmora_system_power_watts. */
    case POWER: if (!b->rate_known) return 0; thousandths(b->rate_mw < 0 ? -b->rate_mw : b->rate_mw, text); return 1;
    case CURRENT: if (b->current_ma < 0) return 0; thousandths(b->current_ma, text); return 1;
    case VOLTAGE: if (b->voltage_mv < 0) return 0; thousandths(b->voltage_mv, text); return 1;
    case CYCLES: if (b->cycles <= 0) return 0; sprintf(text, "%lld", b->cycles); return 1;
    case PRESENT: strcpy(text, "1"); return 1;
    case TEMP: {
        if (!b->temperature_known) return 0;
        const long long m = b->temperature_dc < 0 ? -b->temperature_dc : b->temperature_dc;
        sprintf(text, "%s%lld.%lld", b->temperature_dc < 0 ? "-" : "", m / 10, m % 10);
        return 1;
    }
    case EMPTY: if (b->time_to_empty < 0) return 0; sprintf(text, "%lld", b->time_to_empty); return 1;
    default: if (b->time_to_full < 0) return 0; sprintf(text, "%lld", b->time_to_full); return 1;
    }
}

/* node_exporter's family names, and the HELP text its collector gives each. */
static const char* const kFamilies[] = {
    "capacity", "energy_watthour", "energy_full", "energy_full_design", "power_watt", "current_ampere", "voltage_volt",
    "cyclecount", "present", "temp_celsius", "time_to_empty_seconds", "time_to_full_seconds",
};

/* The attribute each family comes from in node_exporter's collector. */
static const char* const kAttributes[] = {
    "capacity", "energy_now", "energy_full", "energy_full_design", "power_now", "current_now", "voltage_now",
    "cycle_count", "present", "temp", "time_to_empty_now", "time_to_full_now",
};

/* The families whose attribute is a regular file in the entry's directory
   (bit f for family f), which the collector exports; -1 when the directory
   cannot be listed, and the collector gives the entry no info either. */
static long collector_files(const char* root, const char* name)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", root, name);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    long files = 0;
    /* Aligned because the records are read in place as struct dirent64, which has 64-bit members. */
    static char buffer[8192] __attribute__((aligned(8)));
    ssize_t got;
    while ((got = getdents64(fd, buffer, sizeof(buffer))) > 0) {
        for (ssize_t at = 0; at < got;) {
            const struct dirent64* item = (const struct dirent64*)(buffer + at);
            /* Records vary in length, so d_reclen leads to the next one, while item still points
               at this one. */
            at += item->d_reclen;
            for (int f = 0; f <= TO_FULL; ++f) {
                /* Links and subdirectories of the same name do not count. A regular cycle_count
                   file, family 7, sets bit 7, which is 128. */
                if (item->d_type == DT_REG && strcmp(item->d_name, kAttributes[f]) == 0) files |= 1L << f;
            }
        }
    }
    close(fd);
    return files;
}

static void head(const char* name, const char* help)
{
    put("# HELP "), put(name), put(" "), put(help), put("\n# TYPE "), put(name), put(" gauge\n");
}

static void system_figure(const char* name, const char* help, const char* text)
{
    head(name, help);
    put(name), put(" "), put(text), put("\n");
}

int main(int argc, char** argv)
{
    static struct raw_tree tree;
    static struct raw_supplies supplies;
    struct raw_report report;
    const char* root = argc > 1 ? argv[1] : "/sys/class/power_supply";
    const int collector = argc > 2 && strcmp(argv[2], "collector") == 0;
    if (raw_floor_open(&tree, root) != 0) return 1;
    raw_floor_read_supplies(&tree, &report, &supplies);
    /* The report counts all present batteries but describes two at most, so loops over
       report.battery must stop here. */
    const int shown = report.batteries < 2 ? report.batteries : 2;
    /* -1 means that nothing is left to the collector for that battery. Without the collector
       argument it stays so, and every known figure is printed. */
    long files[2] = {-1, -1};
    for (int i = 0; i < shown && collector; ++i) files[i] = collector_files(root, report.battery[i].name);
    char text[64];
    /* A constant 1, since a root that cannot be listed has already ended the program. */
    system_figure("pelmora_up", "Whether the batteries and the power reports could be read (1) or not (0).", "1");
    for (int f = 0; f <= TO_FULL; ++f) {
        int any = 0;
        /* This first pass only asks whether any battery has the figure to print, so that no HELP
           and TYPE lines appear without a sample. Its test must stay the exact opposite of the
           skip below; text is scratch here and is written again there. */
        for (int i = 0; i < shown; ++i) any |= (files[i] < 0 || !(files[i] & 1L << f)) && value(&report.battery[i], f, text);
        if (!any) continue;
        char name[64], help[128];
        snprintf(name, sizeof(name), "node_power_supply_%s", kFamilies[f]);
        snprintf(help, sizeof(help), "%s value of /sys/class/power_supply/<power_supply>.", kFamilies[f]);
        head(name, help);
        for (int i = 0; i < shown; ++i) {
            /* The call to value also fills text for the sample line that follows. */
            if ((files[i] >= 0 && files[i] & 1L << f) || !value(&report.battery[i], f, text)) continue;
            put(name), put("{power_supply=\""), label(report.battery[i].name), put("\"} "), put(text), put("\n");
        }
    }
    if ((shown > 0 && files[0] < 0) || (shown > 1 && files[1] < 0)) {
        head("node_power_supply_info", "info of /sys/class/power_supply/<power_supply>.");
    }
    for (int i = 0; i < shown; ++i) {
        if (files[i] >= 0) continue;
        const struct raw_battery* b = &report.battery[i];
        put("node_power_supply_info{");
        /* The optional labels before power_supply bring a trailing comma and the one after it a
           leading comma, so the list stays well formed whichever are missing. */
        if (b->maker[0]) put("manufacturer=\""), label(b->maker), put("\",");
        if (b->model[0]) put("model_name=\""), label(b->model), put("\",");
        put("power_supply=\""), label(b->name), put("\"");
        if (b->serial[0]) put(",serial_number=\""), label(b->serial), put("\"");
        put("} 1\n");
    }
    if (report.ac_known) {
        sprintf(text, "%d", report.ac_online);
        system_figure("pelmora_system_ac_online", "Whether external power is on line (1) or off line (0).", text);
    }
    system_figure("pelmora_system_battery_present", "Whether the system has a battery (1) or none (0).",
                  report.batteries > 0 ? "1" : "0");
    if (report.remaining_percent >= 0) {
        /* Percent times 10 is thousandths of 1: 85 becomes 850 and prints as 0.850. */
        thousandths(report.remaining_percent * 10, text);
        system_figure("pelmora_system_remaining_ratio", "Remaining charge of all batteries, from 0 to 1.", text);
    }
    if (report.remaining_mwh >= 0) {
        deci(report.remaining_mwh * 36, text);
        system_figure("pelmora_system_energy_joules", "Remaining energy of all batteries in joules.", text);
    }
    if (report.full_mwh >= 0) {
        deci(report.full_mwh * 36, text);
        system_figure("pelmora_system_energy_full_joules", "Full-charge energy of all batteries in joules.", text);
    }
    if (report.rate_known) {
        thousandths(report.rate_mw, text);
        system_figure("pelmora_system_power_watts",
                      "Charge (positive) or discharge (negative) power of all batteries in watts.", text);
    }
    if (report.time_to_empty >= 0) {
        sprintf(text, "%lld", report.time_to_empty);
        system_figure("pelmora_system_time_to_empty_seconds", "Estimated seconds until the batteries are empty.", text);
    }
    /* The rate is signed, so 10 mW or more also means net charging, and the divisions below have a
       positive divisor. */
    if (report.rate_known && report.rate_mw >= 10 && report.full_mwh >= 0 && report.remaining_mwh >= 0) {
        const long long missing = report.full_mwh > report.remaining_mwh ? report.full_mwh - report.remaining_mwh : 0;
        /* 20,000 mWh short at 30,000 mW gives 2,400 seconds. Anything beyond a day (86,400 s) is
           left out. */
        if (missing * 3600 / report.rate_mw <= 86400) {
            sprintf(text, "%lld", missing * 3600 / report.rate_mw);
            system_figure("pelmora_system_time_to_full_seconds", "Estimated seconds until the batteries are full.", text);
        }
    }
    /* Indexed by raw_supply.kind, so the order must be that of enum raw_kind. */
    static const char* const kKinds[] = {"unknown", "battery", "ups", "mains", "usb", "wireless"};
    if (supplies.count > 0) {
        head("pelmora_supply_info", "What each power supply is: its kind, whom it powers (system or device) and, for USB, "
                                    "the type in force.");
    }
    for (int i = 0; i < supplies.count; ++i) {
        const struct raw_supply* s = &supplies.supply[i];
        /* Supply i describes tree entry i, as raw_floor_read_supplies adds one per entry in order,
           and the name is held only by the tree. usb_type goes out unescaped since it comes from a
           fixed list of names. */
        put("pelmora_supply_info{power_supply=\""), label(tree.entry[i].name), put("\",kind=\""), put(kKinds[s->kind]);
        put("\",scope=\""), put(s->device ? "device" : "system"), put("\",usb_type=\""), put(s->usb_type), put("\"} 1\n");
    }
    int low_head = 0;
    for (int i = 0; i < supplies.count; ++i) {
        if (supplies.supply[i].low < 0) continue;
        /* The heading waits for the first entry whose low state is known and is printed once;
           without such an entry the family is absent. */
        if (!low_head++) {
            head("pelmora_supply_low", "Whether a device's own battery (a mouse's, a pen's) is low: its level Low or "
                                       "Critical, else 10 % or less.");
        }
        put("pelmora_supply_low{power_supply=\""), label(tree.entry[i].name), put("\"} "), put(supplies.supply[i].low ? "1" : "0");
        put("\n");
    }
    /* One write of the whole text, as the tool makes: stdio would add a
       stat and a terminal check of stdout and split the text at 4 KiB. */
    for (size_t done = 0; done < used;) {
        /* write may take only part of the text, so the loop goes on from done until all of it is
           out. */
        const ssize_t n = write(STDOUT_FILENO, out + done, used - done);
        if (n <= 0) return 1;
        done += (size_t)n;
    }
    raw_floor_close(&tree);
    return 0;
}
