// pelmora-info --all: every power supply of the machine, and --monitor's
// notes of a device's own battery.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "Pelmora.h"

namespace info {

struct SupplyList {
    std::vector<PelmoraSupplyReading> supplies;
    bool listed = true;  // false when the supplies could not be listed
};

SupplyList read_supply_list();

// Every supply, a block each (text), or as one JSON object.
std::string render_supplies_text(const SupplyList& list);
std::string render_supplies_json(const SupplyList& list, std::time_t now);

// What the exposition adds of every supply, that node_exporter's
// power-supply collector does not give: what each supply is (its kind, its
// scope, the USB type in force), and whether a device's battery is low.
// Nothing when the supplies could not be listed.
std::string render_supply_metrics(const SupplyList& list);

// For --monitor: what the batteries of devices (a mouse, a pen) did since
// the last look, as lines to print (text, or JSON lines): each that crossed
// to another whole percent, and each that went low (the kernel's level Low
// or Critical, else 10 % or less). The first look only learns them.
class DeviceBatteryNotes {
public:
    std::string update(const SupplyList& list, std::time_t now, bool json);

private:
    struct Seen {
        bool percent_known = false;
        unsigned percent = 0;
        bool low = false;
    };
    bool started_ = false;
    std::map<std::string, Seen> seen_;
};

}  // namespace info
