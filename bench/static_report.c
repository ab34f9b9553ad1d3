/* The floor of `pelmora-info --prometheus`: a static C program that prints
   the same bytes from the same tree, reading each record once.
   Usage: static_report [ROOT] */
#include <stdio.h>
#include <string.h>

#include "raw_floor.h"

static char out[65536];
static size_t used;

static void put(const char* text)
{
    const size_t n = strlen(text);
    if (used + n < sizeof(out)) memcpy(out + used, text, n), used += n;
}

static void thousandths(long long v, char* text)
{
    const long long m = v < 0 ? -v : v;
    sprintf(text, "%s%lld.%03lld", v < 0 ? "-" : "", m / 1000, m % 1000);
}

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

enum { CHARGE, ENERGY, FULL, DESIGN, POWER, VOLTAGE, CYCLES, PRESENT, TEMP, EMPTY, TO_FULL };

static int value(const struct raw_battery* b, int figure, char* text)
{
    switch (figure) {
    case CHARGE: if (b->charge_percent < 0) return 0; sprintf(text, "%lld", b->charge_percent); return 1;
    case ENERGY: if (b->percent_unit || b->remaining < 0) return 0; thousandths(b->remaining, text); return 1;
    case FULL: if (b->percent_unit || b->full < 0) return 0; thousandths(b->full, text); return 1;
    case DESIGN: if (b->percent_unit || b->design < 0) return 0; thousandths(b->design, text); return 1;
    case POWER: if (!b->rate_known) return 0; thousandths(b->rate_mw < 0 ? -b->rate_mw : b->rate_mw, text); return 1;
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

static const char* const kFamilies[][2] = {
    {"node_power_supply_capacity", "Remaining charge in percent of the full charge."},
    {"node_power_supply_energy_watthour", "Remaining energy in watt-hours."},
    {"node_power_supply_energy_full", "Full-charge energy in watt-hours."},
    {"node_power_supply_energy_full_design", "Design energy in watt-hours."},
    {"node_power_supply_power_watt", "Charge or discharge power in watts, a magnitude."},
    {"node_power_supply_voltage_volt", "Terminal voltage in volts."},
    {"node_power_supply_cyclecount", "Charge cycles."},
    {"node_power_supply_present", "Whether the battery is present."},
    {"node_power_supply_temp_celsius", "Temperature in degrees Celsius."},
    {"node_power_supply_time_to_empty_seconds", "Estimated seconds until empty."},
    {"node_power_supply_time_to_full_seconds", "Estimated seconds until full."},
};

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
    struct raw_report report;
    if (raw_floor_open(&tree, argc > 1 ? argv[1] : "/sys/class/power_supply") != 0) return 1;
    raw_floor_read(&tree, &report);
    const int shown = report.batteries < 2 ? report.batteries : 2;
    char text[64];
    for (int f = 0; f <= TO_FULL; ++f) {
        int any = 0;
        for (int i = 0; i < shown; ++i) any |= value(&report.battery[i], f, text);
        if (!any) continue;
        head(kFamilies[f][0], kFamilies[f][1]);
        for (int i = 0; i < shown; ++i) {
            if (!value(&report.battery[i], f, text)) continue;
            put(kFamilies[f][0]), put("{power_supply=\""), label(report.battery[i].name), put("\"} "), put(text), put("\n");
        }
    }
    if (shown > 0) head("node_power_supply_info", "The battery's identity, in its labels.");
    for (int i = 0; i < shown; ++i) {
        const struct raw_battery* b = &report.battery[i];
        put("node_power_supply_info{");
        if (b->maker[0]) put("manufacturer=\""), label(b->maker), put("\",");
        if (b->model[0]) put("model_name=\""), label(b->model), put("\",");
        put("power_supply=\""), label(b->name), put("\"");
        if (b->serial[0]) put(",serial_number=\""), label(b->serial), put("\"");
        put("} 1\n");
    }
    if (report.ac_known) {
        sprintf(text, "%d", report.ac_online);
        system_figure("pelmora_system_ac_online", "Whether external power is on line.", text);
    }
    if (report.remaining_percent >= 0) {
        sprintf(text, "%lld", report.remaining_percent);
        system_figure("pelmora_system_remaining_percent", "Remaining charge of all batteries, in percent.", text);
    }
    if (report.time_to_empty >= 0) {
        sprintf(text, "%lld", report.time_to_empty);
        system_figure("pelmora_system_time_to_empty_seconds", "Estimated seconds until the batteries are empty.", text);
    }
    if (report.remaining_mwh >= 0) {
        thousandths(report.remaining_mwh, text);
        system_figure("pelmora_system_energy_watthour", "Remaining energy of all batteries in watt-hours.", text);
    }
    fwrite(out, 1, used, stdout);
    raw_floor_close(&tree);
    return 0;
}
