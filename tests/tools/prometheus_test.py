#!/usr/bin/env python3
"""pelmora-info --prometheus against the Prometheus client's own parser, and
against node_exporter itself: its power-supply collector on the same
captured trees (every sample both print agrees), and its textfile collector
serving Pelmora's file. Needs Debian's python3-prometheus-client and
prometheus-node-exporter.
Usage: prometheus_test.py PELMORA_INFO FIXTURES NODE_EXPORTER"""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from power_supply_tree import set_attributes

TOOL, FIXTURES, NODE_EXPORTER = sys.argv[1:4]
del sys.argv[1:4]
TREES = sorted(t for t in os.listdir(FIXTURES) if os.path.isdir(os.path.join(FIXTURES, t)))


# What rounding can part: Pelmora's figures are whole mWh, mV and mW (a
# thousandth apart from the micro-units at most). Its percentage of charge
# is the kernel's own (the ratio in the battery's unit, truncated), so none.
ROUNDING = {"node_power_supply_capacity": 0.0}
# Figures Pelmora gives as magnitudes, where drivers disagree on the sign
# and node_exporter passes the driver's on.
MAGNITUDES = {"node_power_supply_current_ampere"}


def exposition(*args, option="--prometheus"):
    result = subprocess.run([TOOL, option, *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def samples_of(text):
    """{(name, frozenset(labels)): value} of an exposition."""
    out = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            out[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return out


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NodeExporter:
    """node_exporter on 127.0.0.1 with the collectors named, scraped once;
    its log is in `log` once it has stopped."""

    def __init__(self, *args):
        self.port = free_port()
        self.log = ""
        self.process = subprocess.Popen([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{self.port}",
                                         "--collector.disable-defaults", *args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def scrape(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as response:
                    return response.read().decode()
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise AssertionError("node_exporter did not answer: " + self.process.stderr.read().decode())
                time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.log = self.process.communicate(timeout=10)[1].decode(errors="replace")


def hostile_tree(work):
    """A copy of two-batteries whose texts hold what label values must escape,
    read from its attribute files (a uevent line could not hold a line feed)."""
    root = os.path.join(work, "hostile")
    shutil.copytree(os.path.join(FIXTURES, "two-batteries"), root)
    for entry in os.listdir(root):
        os.remove(os.path.join(root, entry, "uevent"))
    with open(os.path.join(root, "BAT0", "manufacturer"), "w", encoding="utf-8") as f:
        # A backslash before a letter that is no escape, and before an n:
        # left unescaped, the second reads back as a line feed.
        f.write('S"M\\P\\n\nx\n')
    return root


def hostile_files_tree(work):
    """A copy of two-batteries, records kept, whose attribute files are not all
    regular files: a FIFO (no writer: opening it waits for ever), a link to a
    file holding the value, a directory; and a battery without its type file.
    node_exporter's collector passes over all but regular files, and gives an
    info to every entry."""
    root = os.path.join(work, "hostile-files")
    shutil.copytree(os.path.join(FIXTURES, "two-batteries"), root)
    bat0 = os.path.join(root, "BAT0")
    os.remove(os.path.join(bat0, "energy_now"))
    os.mkfifo(os.path.join(bat0, "energy_now"))
    os.rename(os.path.join(bat0, "voltage_now"), os.path.join(work, "voltage_now"))
    os.symlink(os.path.join(work, "voltage_now"), os.path.join(bat0, "voltage_now"))
    os.remove(os.path.join(bat0, "power_now"))
    os.mkdir(os.path.join(bat0, "power_now"))
    os.remove(os.path.join(root, "BAT1", "type"))
    return root


def sysfs_of(work, tree):
    """A sysfs for node_exporter's --path.sysfs whose class/power_supply is the tree."""
    sysfs = os.path.join(work, "sys-" + os.path.basename(tree))
    os.makedirs(os.path.join(sysfs, "class"))
    os.symlink(os.path.abspath(tree), os.path.join(sysfs, "class", "power_supply"))
    return sysfs


def power_supply_samples(samples):
    """The battery and system samples, not node_exporter's own about itself."""
    return {key: value for key, value in samples.items() if key[0].startswith(("node_power_supply_", "pelmora_"))}


class Exposition(unittest.TestCase):
    def test_every_tree_parses(self):
        with tempfile.TemporaryDirectory() as work:
            for root, option in [(os.path.join(FIXTURES, t), o) for t in TREES for o in ("--prometheus", "--prometheus=all")] \
                    + [(hostile_tree(work), "--prometheus=all")]:
                with self.subTest(tree=os.path.basename(root), option=option):
                    text = exposition("--root", root, option=option)
                    self.assertTrue(text.endswith("\n"))
                    samples = samples_of(text)
                    self.assertTrue(samples)
                    for (name, labels), value in samples.items():
                        self.assertTrue(name.startswith(("node_power_supply_", "pelmora_system_", "pelmora_supply_")) or name == "pelmora_up",
                                        name)
                        self.assertEqual(value, value, name)  # no NaN: unknown figures have no sample

    def test_what_each_supply_is_and_whether_a_devices_battery_is_low(self):
        samples = samples_of(exposition("--root", os.path.join(FIXTURES, "peripherals")))
        infos = {dict(l)["power_supply"]: (dict(l)["kind"], dict(l)["scope"], dict(l)["usb_type"])
                 for (n, l) in samples if n == "pelmora_supply_info"}
        self.assertEqual(infos, {
            "AC": ("mains", "system", ""), "BAT0": ("battery", "system", ""), "gpio-charger": ("ups", "system", ""),
            "hid-0018:056A:5193.0001-battery": ("battery", "device", ""),
            "hidpp_battery_1": ("battery", "device", ""),
            "ucsi-source-psy-USBC000:001": ("usb", "system", "PD")})
        low = {dict(l)["power_supply"]: value for (n, l), value in samples.items() if n == "pelmora_supply_low"}
        # The mouse by its level (Critical), the pen by its 40 %, which has none.
        self.assertEqual(low, {"hidpp_battery_1": 1, "hid-0018:056A:5193.0001-battery": 0})
        self.assertNotIn("pelmora_supply_info", exposition("--root", os.path.join(FIXTURES, "two-batteries"),
                                                            option="--prometheus=system"))

    def test_labels_are_escaped(self):
        with tempfile.TemporaryDirectory() as work:
            samples = samples_of(exposition("--root", hostile_tree(work), option="--prometheus=all"))
        makers = [dict(labels).get("manufacturer") for (name, labels) in samples if name == "node_power_supply_info"]
        self.assertIn('S"M\\P\\n\nx', makers)

    def test_unknown_figures_have_no_sample(self):
        samples = samples_of(exposition("--root", os.path.join(FIXTURES, "percent-only"), option="--prometheus=all"))
        names = {name for name, _ in samples}
        for family in ("energy_watthour", "energy_full", "energy_full_design"):
            self.assertNotIn("node_power_supply_" + family, names, "a percent battery has no energy")
        self.assertNotIn("node_power_supply_cyclecount", names)
        self.assertNotIn("pelmora_system_energy_joules", names)
        self.assertNotIn("pelmora_system_time_to_full_seconds", names)
        self.assertIn(("node_power_supply_capacity", frozenset({("power_supply", "BAT0")})), samples)

    def test_a_fraction_keeps_its_sign_and_its_zeros(self):
        # Values under one unit: the sign and the zeros after the point.
        cases = [("charge-laptop", {"temp": -5}, "node_power_supply_temp_celsius", {"power_supply": "BAT0"}, -0.5),
                 ("energy-laptop", {"power_now": 5000}, "node_power_supply_power_watt", {"power_supply": "BAT0"}, 0.005),
                 ("energy-laptop", {"power_now": 5000}, "pelmora_system_power_watts", {}, -0.005)]
        for tree, values, name, labels, expected in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as work:
                root = os.path.join(work, tree)
                shutil.copytree(os.path.join(FIXTURES, tree), root)
                set_attributes(root, "BAT0", values)
                samples = samples_of(exposition("--root", root, option="--prometheus=all"))
                self.assertEqual(samples.get((name, frozenset(labels.items()))), expected)

    def test_the_measured_current_only(self):
        # A measured current, a percent-only battery's too; none worked out
        # from the rate (energy-laptop reports no current_now).
        for tree, expected in (("percent-only", 0.512), ("charge-laptop", 1.5), ("energy-laptop", None)):
            with self.subTest(tree=tree):
                samples = samples_of(exposition("--root", os.path.join(FIXTURES, tree), option="--prometheus=all"))
                self.assertEqual(samples.get(("node_power_supply_current_ampere", frozenset({("power_supply", "BAT0")}))),
                                 expected)

    def test_time_to_full_while_charging(self):
        samples = samples_of(exposition("--root", os.path.join(FIXTURES, "charge-laptop")))
        self.assertEqual(samples.get(("node_power_supply_time_to_full_seconds", frozenset({("power_supply", "BAT0")}))),
                         4800)
        self.assertNotIn("node_power_supply_time_to_empty_seconds", {name for name, _ in samples})

    def test_system_summary(self):
        # Prometheus's conventions: base units (joules, watts, seconds), a
        # ratio from 0 to 1; every figure of the system's reading.
        cases = {
            "two-batteries": {"ac_online": 0, "battery_present": 1, "remaining_ratio": 0.63,
                              "energy_joules": 60675 * 3.6, "energy_full_joules": 95700 * 3.6,
                              "power_watts": -25.2, "time_to_empty_seconds": 8667},
            "charge-laptop": {"ac_online": 1, "battery_present": 1, "remaining_ratio": 0.5,
                              "energy_joules": 22200 * 3.6, "energy_full_joules": 44400 * 3.6,
                              "power_watts": 16.65, "time_to_full_seconds": 4800},
            "no-battery": {"ac_online": 1, "battery_present": 0},
            # 2896000 of 3620000 µAh: 0.80, as the kernel's capacity (whole mWh gave 0.79).
            "acpi-charge": {"ac_online": 0, "battery_present": 1, "remaining_ratio": 0.8,
                            "energy_joules": 44019 * 3.6, "energy_full_joules": 55024 * 3.6,
                            "power_watts": -11.4, "time_to_empty_seconds": 13900},
        }
        for tree, expected in cases.items():
            with self.subTest(tree=tree):
                text = exposition("--root", os.path.join(FIXTURES, tree), option="--prometheus=system")
                samples = {name: value for (name, labels), value in samples_of(text).items()}
                self.assertEqual(samples.pop("pelmora_up"), 1, "the reading worked")
                self.assertEqual(samples.keys(), {"pelmora_system_" + k for k in expected})
                for key, value in expected.items():
                    self.assertAlmostEqual(samples["pelmora_system_" + key], value, places=6, msg=key)
                for family in text_string_to_metric_families(text):
                    self.assertEqual(family.type, "gauge", family.name)


    def test_rounds_of_a_watch_keep_no_descriptor_of_a_listing(self):
        # Each round lists each battery's entry for the collector's view. The
        # report needs 10 descriptors; under a limit of 16 one kept per
        # battery and round runs out by the fourth, and the series change.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))
        root = os.path.join(FIXTURES, "two-batteries")
        result = subprocess.run([TOOL, "--prometheus", "--watch", "0.1", "--count", "12", "--root", root],
                                capture_output=True, text=True, timeout=60, preexec_fn=limit)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, exposition("--root", root) * 12)


class AllAgainstNodeExporter(unittest.TestCase):
    """pelmora-info --all --json beside node_exporter's collector on the same
    tree: the same supplies, and where both give a figure, the same figure."""

    # --all's key, node_exporter's family, and how ours reads in its unit.
    FIGURES = (
        ("online", "node_power_supply_online", float),
        ("present", "node_power_supply_present", float),
        ("percent", "node_power_supply_capacity", float),
        ("voltage_uv", "node_power_supply_voltage_volt", lambda v: v / 1e6),
        ("current_ua", "node_power_supply_current_ampere", lambda v: v / 1e6),
        ("voltage_max_uv", "node_power_supply_voltage_max", lambda v: v / 1e6),
        ("current_max_ua", "node_power_supply_current_max", lambda v: v / 1e6),
    )
    # --all's texts and node_exporter's info labels.
    LABELS = (("model", "model_name"), ("manufacturer", "manufacturer"), ("serial_number", "serial_number"))

    def test_every_supply_and_its_figures_agree(self):
        compared = 0
        for tree in TREES:
            with self.subTest(tree=tree), tempfile.TemporaryDirectory() as work:
                sysfs = sysfs_of(work, os.path.join(FIXTURES, tree))
                with NodeExporter("--collector.powersupplyclass", f"--path.sysfs={sysfs}") as node:
                    theirs = samples_of(node.scrape())
                result = subprocess.run([TOOL, "--all", "--json", "--root", os.path.join(FIXTURES, tree)],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                ours = {s["name"]: s for s in json.loads(result.stdout)["supplies"]}
                infos = {dict(l)["power_supply"]: dict(l) for (n, l) in theirs if n == "node_power_supply_info"}
                self.assertEqual(set(ours), set(infos), "the same supplies")
                for name, supply in ours.items():
                    for key, family, unit in self.FIGURES:
                        their = theirs.get((family, frozenset({("power_supply", name)})))
                        if their is None or supply[key] is None:
                            continue
                        self.assertAlmostEqual(unit(supply[key]), their, places=6, msg=f"{name} {key}")
                        compared += 1
                    for key, label in self.LABELS:
                        if supply[key] is not None and label in infos[name]:
                            self.assertEqual(supply[key], infos[name][label], f"{name} {key}")
                            compared += 1
                    if "status" in infos[name]:
                        self.assertEqual(supply["state"], infos[name]["status"].lower().replace(" ", "_"), name)
                    if supply["kind"] == "usb" and "usb_type" in infos[name]:
                        self.assertIn("[%s]" % supply["usb_type"], infos[name]["usb_type"], name)
                        compared += 1
        self.assertGreater(compared, 40, "figures compared at all")


class AgreementWithNodeExporter(unittest.TestCase):
    def test_samples_both_print_agree(self):
        for tree in TREES:
            with self.subTest(tree=tree), tempfile.TemporaryDirectory() as work:
                sysfs = sysfs_of(work, os.path.join(FIXTURES, tree))
                with NodeExporter("--collector.powersupplyclass", f"--path.sysfs={sysfs}") as node:
                    theirs = samples_of(node.scrape())
                ours = samples_of(exposition("--root", os.path.join(FIXTURES, tree), option="--prometheus=all"))
                compared = 0
                for (name, labels), value in ours.items():
                    if name == "node_power_supply_info":
                        # Their info carries more labels; ours must be among them.
                        mine = dict(labels)
                        match = [dict(l) for (n, l) in theirs if n == name
                                 and dict(l).get("power_supply") == mine["power_supply"]]
                        self.assertEqual(len(match), 1, mine)
                        self.assertEqual({k: match[0].get(k) for k in mine}, mine)
                        compared += 1
                    elif (name, labels) in theirs:
                        their = theirs[(name, labels)]
                        self.assertAlmostEqual(value, abs(their) if name in MAGNITUDES else their,
                                               delta=ROUNDING.get(name, 0.0011),
                                               msg=f"{name} {dict(labels)}")
                        compared += 1
                batteries = {dict(l)["power_supply"] for (n, l) in ours if n == "node_power_supply_present"}
                if batteries:
                    self.assertGreater(compared, len(batteries), "something was compared")

    def test_textfile_collector_serves_the_file(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "pelmora.prom")
            result = subprocess.run([TOOL, "--textfile", path, "--root", os.path.join(FIXTURES, "two-batteries")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, ""))
            written = read(path)
            self.assertTrue(written.endswith("\n"))
            self.assertEqual(sorted(os.listdir(directory)), ["pelmora.prom"], "no temporary file left")
            with NodeExporter("--collector.textfile", f"--collector.textfile.directory={directory}") as node:
                served = samples_of(node.scrape())
            self.assertEqual(served.get(("node_textfile_scrape_error", frozenset())), 0)
            for key, value in samples_of(written).items():
                self.assertEqual(served.get(key), value, key)

    def test_full_file_beside_the_collector(self):
        # node_exporter's own power-supply collector and a full Pelmora file
        # in its textfile directory, on one tree: no error logged, and every
        # series of either source in the scrape. Where both export a family
        # the HELP texts and types must agree, and no series may come twice.
        with tempfile.TemporaryDirectory() as work:
            for tree in TREES + ["hostile", "hostile-files"]:
                root = {"hostile": hostile_tree, "hostile-files": hostile_files_tree}.get(
                    tree, lambda _: os.path.join(FIXTURES, tree))(work)
                with self.subTest(tree=tree):
                    sysfs = sysfs_of(work, root)
                    textfiles = os.path.join(work, "textfile-" + tree)
                    os.makedirs(textfiles)
                    path = os.path.join(textfiles, "pelmora.prom")
                    result = subprocess.run([TOOL, "--textfile", path, "--root", root], capture_output=True, text=True,
                                            timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with NodeExporter("--collector.powersupplyclass", f"--path.sysfs={sysfs}") as node:
                        alone = power_supply_samples(samples_of(node.scrape()))
                    with NodeExporter("--collector.powersupplyclass", f"--path.sysfs={sysfs}", "--collector.textfile",
                                      f"--collector.textfile.directory={textfiles}") as node:
                        both = samples_of(node.scrape())
                        both = samples_of(node.scrape())  # a second scrape: errors show on every one
                    errors = [line for line in node.log.splitlines()
                              if "level=error" in line or ("level=warn" in line and "root user" not in line)]
                    self.assertEqual(errors, [])
                    self.assertEqual(both.get(("node_textfile_scrape_error", frozenset())), 0)
                    written = samples_of(read(path))
                    self.assertTrue(written)
                    for key, value in list(alone.items()) + list(written.items()):
                        self.assertEqual(both.get(key), value, key)
                    self.assertEqual(set(power_supply_samples(both)), set(alone) | set(written))
                    self.assertFalse(set(alone) & set(written), "a series from both sources")
                    # Infos differ in their labels, so the same supply's would not meet above.
                    infos = [dict(labels)["power_supply"] for (name, labels) in both if name == "node_power_supply_info"]
                    self.assertEqual(len(infos), len(set(infos)), "two infos of one power supply")
                    # Nothing of ours is lost: every series of the full
                    # exposition comes from one source or the other.
                    for name, labels in samples_of(exposition("--root", root, option="--prometheus=all")):
                        if name == "node_power_supply_info":
                            self.assertIn(dict(labels)["power_supply"], infos)
                        else:
                            self.assertTrue((name, labels) in both, f"{name} {dict(labels)} from neither source")

    @unittest.skipUnless(os.path.exists("/dev/fuse"), "no FUSE here")
    def test_a_listing_without_file_types_gives_the_same_file(self):
        # Where a listing gives no file types (DT_UNKNOWN), as this FUSE view
        # of the tree does, each attribute is looked at itself, links not
        # followed: the same series are left to the collector.
        with tempfile.TemporaryDirectory() as work:
            root = hostile_files_tree(work)
            mount = os.path.join(work, "mount")
            os.mkdir(mount)
            server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "..", "support", "kernfs.py"), root, mount])
            try:
                while not os.path.ismount(mount):
                    self.assertIsNone(server.poll(), "the FUSE view could not be mounted")
                    time.sleep(0.01)
                self.assertEqual(exposition("--root", mount), exposition("--root", root))
            finally:
                if os.path.ismount(mount):
                    subprocess.run(["umount", mount], check=False)
                server.wait(timeout=30)

    def test_bad_utf8_in_a_name_is_replaced_as_the_json_replaces_it(self):
        import json
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as directory:
            root = os.path.join(work, "tree")
            shutil.copytree(os.path.join(FIXTURES, "two-batteries"), root)
            # Byte 0xFF is no UTF-8; the collector refuses a whole file that
            # holds it.
            os.rename(os.path.join(root, "BAT1").encode(), os.path.join(root, "BAT1").encode() + b"\xff")
            os.remove(os.path.join(root, "BAT1\udcff", "uevent"))
            path = os.path.join(directory, "pelmora.prom")
            result = subprocess.run([TOOL, "--textfile", path, "--root", root], capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, "rb") as f:
                written = f.read().decode("utf-8")  # strict: valid UTF-8 throughout
            names = {dict(l)["power_supply"] for (n, l) in samples_of(written)
                     if "power_supply" in dict(l) and not n.startswith("pelmora_supply_")}
            supplies = {dict(l)["power_supply"] for (n, l) in samples_of(written) if n == "pelmora_supply_info"}
            self.assertEqual(supplies, names | {"AC"})
            document = json.loads(subprocess.run([TOOL, "--json", "--root", root], capture_output=True,
                                                 timeout=60).stdout.decode("utf-8"))
            self.assertEqual(names, {b["name"] for b in document["batteries"]})
            self.assertIn("BAT1\ufffd", names)
            with NodeExporter("--collector.textfile", f"--collector.textfile.directory={directory}") as node:
                served = samples_of(node.scrape())
            self.assertEqual(served.get(("node_textfile_scrape_error", frozenset())), 0)
            self.assertIn(("pelmora_system_remaining_ratio", frozenset()), served)

    def test_textfile_is_replaced_whole_never_rewritten_in_place(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "pelmora.prom")
            with open(path, "w", encoding="utf-8") as f:
                f.write("# the old file\n")
            # A second name of the old file: a reader holding it sees the old
            # file whole, never a half-written new one.
            old = os.path.join(directory, ".old")
            os.link(path, old)
            result = subprocess.run([TOOL, "--textfile", path, "--root", os.path.join(FIXTURES, "two-batteries")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(read(old), "# the old file\n")
            self.assertNotEqual(os.stat(old).st_ino, os.stat(path).st_ino)
            self.assertIn("pelmora_system_remaining_ratio 0.630\n", read(path))

    def test_watch_rewrites_the_file_and_prints_nothing(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "pelmora.prom")
            result = subprocess.run([TOOL, "--watch", "0.1", "--count", "2", "--textfile", path, "--prometheus=system",
                                     "--root", os.path.join(FIXTURES, "two-batteries")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, ""))
            self.assertIn("pelmora_system_remaining_ratio 0.630\n", read(path))
            result = subprocess.run([TOOL, "--textfile", os.path.join(directory, "missing", "x.prom")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot write", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
