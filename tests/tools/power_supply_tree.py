"""A captured power-supply tree changed in place, as the kernel changes it,
and a wait for what a tool running on it does."""
import os
import time


def set_attributes(root, entry, values):
    """Gives the entry's attributes new values ({"energy_now": 38500000}):
    their lines of its uevent record first, the record replaced whole (a
    reader woken by any of the files then finds the new values), then each
    attribute file."""
    path = os.path.join(root, entry)
    with open(os.path.join(path, "uevent"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    for name, value in values.items():
        key = "POWER_SUPPLY_" + name.upper() + "="
        lines = [key + str(value) if line.startswith(key) else line for line in lines]
    with open(os.path.join(path, "uevent.new"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(os.path.join(path, "uevent.new"), os.path.join(path, "uevent"))
    for name, value in values.items():
        with open(os.path.join(path, name), "w", encoding="utf-8") as f:
            f.write(str(value) + "\n")


def eventually(condition, seconds=30):
    """Whether `condition()` came true within `seconds` (a bound for a
    hung tool, not a measure of time)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False
