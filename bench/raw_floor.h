/* The raw floor: the least work that gives a reading of every battery and
   of the system. Each entry's uevent record is read with one pread of a
   descriptor held open and parsed once, in one pass; every figure is worked
   out from that. Plain C, so that nothing but the work is measured. */
#ifndef PELMORA_RAW_FLOOR_H
#define PELMORA_RAW_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

#define RAW_FLOOR_ENTRIES 256

struct raw_battery {
    char name[64];
    char model[128], maker[128], serial[128];
    int percent_unit;
    long long design, full, remaining;  /* mWh (or %), -1: unknown */
    long long voltage_mv, rate_mw;      /* rate signed; voltage -1: unknown */
    int rate_known;
    long long cycles;                   /* 0: none */
    long long temperature_dc;
    int temperature_known;
    int state;  /* as PELMORA_STATE_ */
    long long charge_percent, time_to_empty, time_to_full;  /* -1: none */
    long long current_ma;  /* |current_now|, -1: none */
};

struct raw_report {
    int batteries;  /* all present ones; the first two are described */
    struct raw_battery battery[2];
    int ac_known, ac_online;
    long long remaining_percent, time_to_empty, remaining_mwh, full_mwh;  /* -1: none */
    int rate_known;
    long long rate_mw;
};

struct raw_tree {
    int count;
    struct {
        char name[64];
        int fd;  /* the held uevent descriptor */
    } entry[RAW_FLOOR_ENTRIES];
};

/* What the supplies' exposition says of an entry, from the same record. */
enum raw_kind { RAW_KIND_UNKNOWN, RAW_KIND_BATTERY, RAW_KIND_UPS, RAW_KIND_MAINS, RAW_KIND_USB, RAW_KIND_WIRELESS };

struct raw_supply {
    int kind;           /* as RAW_KIND_ */
    int device;         /* of Device scope; else the system's */
    char usb_type[8];   /* the kernel's name of the USB type in force; "" when none */
    int low;            /* a device battery's level Low or Critical, else 10 % or less; -1: neither known */
};

/* One per entry of the tree, in its order. */
struct raw_supplies {
    int count;
    struct raw_supply supply[RAW_FLOOR_ENTRIES];
};

/* Opens every entry's uevent under root, in natural name order; -1 when the root cannot be listed. */
int raw_floor_open(struct raw_tree* tree, const char* root);
void raw_floor_close(struct raw_tree* tree);
/* One pread per entry, one parse per record (which tells its kind), every
   figure. */
void raw_floor_read(const struct raw_tree* tree, struct raw_report* report);
/* The same, and every entry as a supply from the same read of its record. */
void raw_floor_read_supplies(const struct raw_tree* tree, struct raw_report* report, struct raw_supplies* supplies);

#ifdef __cplusplus
}
#endif

#endif
