#!/usr/bin/env python3
"""Writes each entry's uevent of a hand-made power-supply tree from its
attribute files, as the kernel writes it (power_supply_uevent() in
drivers/power/supply/power_supply_sysfs.c): POWER_SUPPLY_NAME, then
POWER_SUPPLY_TYPE, then one POWER_SUPPLY_<NAME>=value line per property in
the order of the driver's own `properties` array, not by name. A property
the driver could not read (-ENODATA, -ENODEV) has no line, so an entry's
files may be a subset of its driver's properties, never more.

Which driver each entry stands for is in tests/fixtures/drivers.
Usage: write_uevent.py [--check] [FIXTURES]
  --check  write nothing; exit 1 naming every uevent that differs."""
import os
import sys

# The drivers' `properties` arrays (Linux 6.1), each property by its
# attribute name; TYPE is not among them, power_supply_uevent() writes it
# first itself.
ORDERS = {
    # drivers/acpi/battery.c, energy_battery_props
    "acpi-battery-energy": ["status", "present", "technology", "cycle_count", "voltage_min_design", "voltage_now",
                            "power_now", "energy_full_design", "energy_full", "energy_now", "capacity",
                            "capacity_level", "model_name", "manufacturer", "serial_number"],
    # drivers/acpi/battery.c, charge_battery_props
    "acpi-battery-charge": ["status", "present", "technology", "cycle_count", "voltage_min_design", "voltage_now",
                            "current_now", "charge_full_design", "charge_full", "charge_now", "capacity",
                            "capacity_level", "model_name", "manufacturer", "serial_number"],
    # drivers/acpi/ac.c, ac_props
    "acpi-ac": ["online"],
    # drivers/power/supply/sbs-battery.c, sbs_properties (a Smart Battery)
    "sbs-battery": ["status", "capacity_level", "health", "present", "technology", "cycle_count", "voltage_now",
                    "current_now", "current_avg", "capacity", "capacity_error_margin", "temp", "time_to_empty_now",
                    "time_to_empty_avg", "time_to_full_avg", "serial_number", "voltage_min_design",
                    "voltage_max_design", "energy_now", "energy_full", "energy_full_design", "charge_now",
                    "charge_full", "charge_full_design", "constant_charge_current_max",
                    "constant_charge_voltage_max", "manufacture_year", "manufacture_month", "manufacture_day",
                    "manufacturer", "model_name"],
    # drivers/power/supply/bq27xxx_battery.c, bq27z561_props (a fuel gauge)
    "bq27z561": ["status", "present", "voltage_now", "current_now", "capacity", "capacity_level", "temp",
                 "time_to_empty_now", "time_to_full_now", "technology", "charge_full", "charge_now",
                 "charge_full_design", "cycle_count", "power_avg", "health", "manufacturer"],
    # drivers/hid/hid-input.c, hidinput_battery_props
    "hid-input": ["present", "online", "capacity", "model_name", "status", "scope"],
    # drivers/hid/hid-logitech-hidpp.c, hidpp_battery_props, with the three
    # placeholders filled as a device with levels and voltage fills them
    "hid-logitech-hidpp": ["online", "status", "scope", "model_name", "manufacturer", "serial_number", "capacity",
                           "capacity_level", "voltage_now"],
    # drivers/power/supply/gpio-charger.c, gpio_charger_properties: a UPS
    # ("charger-type" of "ups") with its status line, no current limit
    "gpio-charger": ["online", "status", "constant_charge_current_max"],
    # drivers/usb/typec/ucsi/psy.c, ucsi_psy_props
    "ucsi": ["usb_type", "online", "voltage_min", "voltage_max", "voltage_now", "current_max", "current_now",
             "scope"],
}

# Attribute files a platform driver hangs on a battery it does not own
# (drivers/platform/x86/thinkpad_acpi.c, tpacpi_battery_attrs, through the
# ACPI battery's hook): plain device attributes, so no uevent line. A driver
# named "acpi-battery-energy+thinkpad" is the battery driver with them.
ADDED = {
    "thinkpad": ["charge_control_start_threshold", "charge_control_end_threshold", "charge_behaviour",
                 "charge_start_threshold", "charge_stop_threshold"],
}

# Files of an entry that are not properties.
NOT_PROPERTIES = {"uevent", "type", "power", "device", "subsystem", "hwmon", "wakeup"}


def drivers_of(fixtures):
    """{"tree/entry": driver} from the drivers file."""
    out = {}
    with open(os.path.join(fixtures, "drivers"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                entry, driver = line.split()
                if driver.split("+")[0] not in ORDERS or any(a not in ADDED for a in driver.split("+")[1:]):
                    sys.exit("%s: no such driver %r" % (entry, driver))
                out[entry] = driver
    return out


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().rstrip("\n")


def uevent_of(entry, driver):
    files = {name for name in os.listdir(entry) if os.path.isfile(os.path.join(entry, name))} - NOT_PROPERTIES
    driver, *added = driver.split("+")
    order = ORDERS[driver]
    for name in added:
        files -= set(ADDED[name])
    extra = sorted(files - set(order))
    if extra:
        sys.exit("%s: %s not among the properties of %s" % (entry, ", ".join(extra), driver))
    lines = ["POWER_SUPPLY_NAME=" + os.path.basename(entry), "POWER_SUPPLY_TYPE=" + read(os.path.join(entry, "type"))]
    lines += ["POWER_SUPPLY_%s=%s" % (name.upper(), read(os.path.join(entry, name))) for name in order if name in files]
    return "\n".join(lines) + "\n"


def main(args):
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    fixtures = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
    drivers = drivers_of(fixtures)
    differing = []
    for tree in sorted(os.listdir(fixtures)):
        if not os.path.isdir(os.path.join(fixtures, tree)):
            continue
        for name in sorted(os.listdir(os.path.join(fixtures, tree))):
            entry = os.path.join(fixtures, tree, name)
            if not os.path.isdir(entry):
                continue
            key = tree + "/" + name
            if key not in drivers:
                sys.exit("%s: no driver named in %s" % (key, os.path.join(fixtures, "drivers")))
            text = uevent_of(entry, drivers[key])
            path = os.path.join(entry, "uevent")
            if check:
                if not os.path.isfile(path) or read(path) + "\n" != text:
                    differing.append(key)
            else:
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(text)
    for key in differing:
        print("%s: uevent not in its driver's order" % key)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
