"""pelmora.sensors_battery() against psutil.sensors_battery() itself, each
reading the same captured tree mounted over /sys/class/power_supply in a
private mount namespace (psutil reads only that path)."""
import json

import pytest

from conftest import FIXTURES

import pelmora

BOTH = """
import json, psutil, pelmora
def shown(answer):
    return None if answer is None else [[type(v).__name__, v] for v in answer]
print(json.dumps({"psutil": shown(psutil.sensors_battery()), "pelmora": shown(pelmora.sensors_battery())}))
"""


@pytest.fixture(scope="module")
def mounted(mount):
    """Runs BOTH with `tree` over /sys/class/power_supply; the two answers."""
    def run(tree):
        done = mount(tree, BOTH)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


# The trees with one battery entry, or none: pelmora answers as psutil does,
# value for value and type for type (float percent from energies, int from
# the capacity file, psutil's time markers).
# acpi-charge: 2896000 / 3620000 µAh is psutil's 80.0 (whole mWh gave 79.99963).
@pytest.mark.parametrize("tree", ["energy-laptop", "charge-laptop", "charge-limit", "percent-only", "no-battery",
                                  "acpi-charge"])
def test_one_battery_answers_as_psutil(tree, mounted):
    answers = mounted(tree)
    assert answers["pelmora"] == answers["psutil"]


def test_two_batteries_are_summed_where_psutil_reads_the_first(mounted, dump):
    answers = mounted("two-batteries")
    c = dump(FIXTURES / "two-batteries")["batteries"]
    first = c[0]
    # psutil: BAT0 alone.
    assert answers["psutil"] == [["float", 100.0 * first["remaining_capacity"] / first["full_charge_capacity"]],
                                 ["int", first["remaining_capacity"] * 3600 // -first["rate_mw"]],
                                 ["bool", False]]
    # pelmora: the energy of both over their full charge, and over their rate.
    remaining = sum(b["remaining_capacity"] for b in c)
    full = sum(b["full_charge_capacity"] for b in c)
    rate = -sum(b["rate_mw"] for b in c)
    assert answers["pelmora"] == [["float", 100.0 * remaining / full], ["int", remaining * 3600 // rate],
                                  ["bool", False]]
    assert answers["pelmora"] != answers["psutil"]


def test_an_empty_first_slot_is_no_battery_to_psutil(mounted):
    # psutil takes BAT0, present=0 with no figures, and gives up; the
    # battery in the second slot answers here.
    answers = mounted("second-slot-only")
    assert answers["psutil"] is None
    assert answers["pelmora"] == [["float", 75.0], ["int", 16200], ["bool", False]]


def test_a_battery_psutil_does_not_name_as_one(mounted):
    # psutil takes only entries named BAT* or *battery*: bq27z561-0 is none.
    # pelmora: the gauge's own 3072000 of 4800000 µAh, and the system's time.
    answers = mounted("fuel-gauge")
    assert answers["psutil"] is None
    assert answers["pelmora"] == [["float", 64.0], ["int", 26330], ["bool", False]]


def test_the_answer_is_psutils_shape():
    answer = pelmora.sensors_battery(FIXTURES / "charge-laptop")
    assert type(answer).__name__ == "sbattery" and answer._fields == ("percent", "secsleft", "power_plugged")
    assert answer.secsleft is pelmora.POWER_TIME_UNLIMITED
    assert pelmora.sensors_battery(FIXTURES / "percent-only").secsleft is pelmora.POWER_TIME_UNKNOWN
    psutil = pytest.importorskip("psutil")
    assert (pelmora.POWER_TIME_UNKNOWN, pelmora.POWER_TIME_UNLIMITED) == (psutil.POWER_TIME_UNKNOWN,
                                                                          psutil.POWER_TIME_UNLIMITED)
