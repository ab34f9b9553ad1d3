// Reading power-supply entries, in one include: each part has its own header.
//   read_errors.h     a request's read errors, and which mean "absent"
//   tree_opens.h      the opens of the root, an entry and its files
//   attributes.h      the attributes: the record parsed, the files, numbers
//   uevent_records.h  an entry's uevent record through a held descriptor
//   kinds.h           an entry's kind, natural order, the batteries listed
//   power_state.h     a battery's charge state, the line's power
// The table of entries: entries.h.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "attributes.h"
#include "kinds.h"
#include "layer.h"
#include "power_state.h"
#include "read_errors.h"
#include "tree_opens.h"
#include "uevent_records.h"
