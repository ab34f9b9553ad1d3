/* The C readings of a power-supply tree, and the records' layout, as JSON
   ("system" null when both reports failed): what the Python binding is held
   against. Usage: readings_dump ROOT */
#include <stddef.h>
#include <stdio.h>

#include "Pelmora.h"
#include "PelmoraLinux.h"

/* Writes one string member and a trailing comma, so another member must follow each call. Quotes,
   backslashes and bytes below 0x20 are escaped; bytes from 0x80 up go out unchanged, so UTF-8 text
   stays UTF-8. The key is not escaped and must need no escaping. */
static void text(const char* key, const char* value)
{
    printf("\"%s\": \"", key);
    for (; *value != '\0'; ++value) {
        const unsigned char c = (unsigned char)*value;
        if (c == '"' || c == '\\') printf("\\%c", c);
        else if (c < 0x20) printf("\\u%04x", c);
        else putchar(c);
    }
    printf("\", ");
}

/* Gives a field as its name with [offset, size]. The operand of sizeof is not evaluated, so the
   null pointer is never followed. The trailing comma needs another member after it. */
#define FIELD(type, name) printf("\"%s\": [%u, %u], ", #name, (unsigned)offsetof(type, name), \
                                 (unsigned)sizeof(((type*)0)->name))
/* Widening to long long lets one format print signed and unsigned fields alike: a rate of -8550
   keeps its sign, and an unsigned 4294967295 does not turn into -1. */
#define NUMBER(record, name) printf("\"%s\": %lld, ", #name, (long long)(record).name)

/* Exits with 2 on a wrong argument count or a refused root, with 1 when the batteries cannot be
   read, and otherwise with 0, even without a system reading. */
int main(int argc, char** argv)
{
    PelmoraBatteryReading batteries[2];
    PelmoraSystemReading system;
    int count, i, have_system;
    /* The root is set before the first reading, so that the readings come from the given tree. The
       count is tested first, so argv[1] is used only when it was given. */
    if (argc != 2 || !PelmoraSetPowerSupplyRoot(argv[1])) return 2;
    /* The caller states the record size in every element, the second too: a wrong size in either
       one makes the call return -1. */
    batteries[0].size = batteries[1].size = sizeof(PelmoraBatteryReading);
    system.size = sizeof(system);
    count = PelmoraReadBatteries(batteries, 2);
    /* Leaves before anything is printed, so a failure gives no half-written JSON. A count of 0 is
       no failure and gives an empty array. */
    if (count < 0) return 1;
    have_system = PelmoraReadSystem(&system);

    printf("{\"version\": %u, \"battery_layout\": {", PelmoraVersion());
    FIELD(PelmoraBatteryReading, size); FIELD(PelmoraBatteryReading, known); FIELD(PelmoraBatteryReading, failed);
    FIELD(PelmoraBatteryReading, slot); FIELD(PelmoraBatteryReading, name);
    FIELD(PelmoraBatteryReading, device_name); FIELD(PelmoraBatteryReading, manufacturer);
    FIELD(PelmoraBatteryReading, serial_number); FIELD(PelmoraBatteryReading, chemistry);
    FIELD(PelmoraBatteryReading, manufacture_month); FIELD(PelmoraBatteryReading, manufacture_day);
    FIELD(PelmoraBatteryReading, manufacture_year); FIELD(PelmoraBatteryReading, capacity_unit);
    FIELD(PelmoraBatteryReading, design_capacity); FIELD(PelmoraBatteryReading, full_charge_capacity);
    FIELD(PelmoraBatteryReading, remaining_capacity); FIELD(PelmoraBatteryReading, voltage_mv);
    FIELD(PelmoraBatteryReading, rate_mw); FIELD(PelmoraBatteryReading, current_ma);
    FIELD(PelmoraBatteryReading, state); FIELD(PelmoraBatteryReading, cycle_count);
    FIELD(PelmoraBatteryReading, temperature_dc); FIELD(PelmoraBatteryReading, health_percent);
    FIELD(PelmoraBatteryReading, charge_percent); FIELD(PelmoraBatteryReading, time_to_empty_s);
    FIELD(PelmoraBatteryReading, time_to_full_s); FIELD(PelmoraBatteryReading, capacity_level);
    FIELD(PelmoraBatteryReading, kernel_health); FIELD(PelmoraBatteryReading, charge_start_percent);
    FIELD(PelmoraBatteryReading, charge_end_percent); FIELD(PelmoraBatteryReading, charge_behaviour);
    FIELD(PelmoraBatteryReading, reported_unit); FIELD(PelmoraBatteryReading, reported_remaining);
    FIELD(PelmoraBatteryReading, reported_full);
    /* The record's whole size takes the form of a field at offset 0. Coming last and without a
       comma, it also ends the list that FIELD left open. */
    printf("\"sizeof\": [0, %u]}, \"system_layout\": {", (unsigned)sizeof(PelmoraBatteryReading));
    FIELD(PelmoraSystemReading, size); FIELD(PelmoraSystemReading, known); FIELD(PelmoraSystemReading, failed);
    FIELD(PelmoraSystemReading, ac_line); FIELD(PelmoraSystemReading, remaining_percent);
    FIELD(PelmoraSystemReading, time_to_empty_s); FIELD(PelmoraSystemReading, remaining_capacity_mwh);
    FIELD(PelmoraSystemReading, full_capacity_mwh); FIELD(PelmoraSystemReading, rate_mw);
    FIELD(PelmoraSystemReading, battery_present); FIELD(PelmoraSystemReading, time_to_full_s);
    printf("\"sizeof\": [0, %u]}, \"watch_options_layout\": {", (unsigned)sizeof(PelmoraSystemReading));
    FIELD(PelmoraWatchOptions, size); FIELD(PelmoraWatchOptions, recheck_ms);
    printf("\"sizeof\": [0, %u]}, \"charge_control_layout\": {", (unsigned)sizeof(PelmoraWatchOptions));
    FIELD(PelmoraChargeControl, size); FIELD(PelmoraChargeControl, known);
    FIELD(PelmoraChargeControl, start_percent); FIELD(PelmoraChargeControl, end_percent);
    FIELD(PelmoraChargeControl, behaviour); FIELD(PelmoraChargeControl, error); FIELD(PelmoraChargeControl, attribute);
    printf("\"sizeof\": [0, %u]}, \"figure_failure_layout\": {", (unsigned)sizeof(PelmoraChargeControl));
    FIELD(PelmoraFigureFailure, size); FIELD(PelmoraFigureFailure, attribute); FIELD(PelmoraFigureFailure, file);
    FIELD(PelmoraFigureFailure, reason);
    printf("\"sizeof\": [0, %u]}, \"batteries\": [", (unsigned)sizeof(PelmoraFigureFailure));

    for (i = 0; i < count; ++i) {
        const PelmoraBatteryReading* b = &batteries[i];
        printf("%s{", i > 0 ? ", " : "");
        text("name", b->name); text("device_name", b->device_name); text("manufacturer", b->manufacturer);
        text("serial_number", b->serial_number); text("chemistry", b->chemistry);
        /* The masks go out raw and the figures are printed without consulting them, so a reader
           must test known before trusting a 0. */
        NUMBER(*b, known); NUMBER(*b, failed); NUMBER(*b, slot);
        NUMBER(*b, manufacture_year); NUMBER(*b, manufacture_month); NUMBER(*b, manufacture_day);
        NUMBER(*b, capacity_unit); NUMBER(*b, design_capacity); NUMBER(*b, full_charge_capacity);
        NUMBER(*b, remaining_capacity); NUMBER(*b, voltage_mv); NUMBER(*b, rate_mw); NUMBER(*b, current_ma);
        NUMBER(*b, state); NUMBER(*b, cycle_count); NUMBER(*b, temperature_dc); NUMBER(*b, health_percent);
        NUMBER(*b, charge_percent); NUMBER(*b, time_to_empty_s); NUMBER(*b, capacity_level);
        NUMBER(*b, kernel_health); NUMBER(*b, charge_start_percent); NUMBER(*b, charge_end_percent);
        NUMBER(*b, charge_behaviour); NUMBER(*b, reported_unit); NUMBER(*b, reported_remaining);
        NUMBER(*b, reported_full);
        /* Written by hand because it is the last member: NUMBER would leave a comma before the
           closing brace. */
        printf("\"time_to_full_s\": %u}", b->time_to_full_s);
    }
    if (!have_system) {
        printf("], \"system\": null}\n");
        return 0;
    }
    printf("], \"system\": {");
    NUMBER(system, known); NUMBER(system, failed); NUMBER(system, ac_line); NUMBER(system, remaining_percent);
    NUMBER(system, time_to_empty_s); NUMBER(system, remaining_capacity_mwh); NUMBER(system, full_capacity_mwh);
    NUMBER(system, rate_mw); NUMBER(system, time_to_full_s);
    /* Last member again, so no comma; the two braces close the system object and the whole
       document. */
    printf("\"battery_present\": %d}}\n", system.battery_present);
    return 0;
}
