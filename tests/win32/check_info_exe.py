#!/usr/bin/env python3
"""pelmora-info.exe runs under Wine and prints the report's shape: text with
the system summary, and JSON with every key."""
import json
import re
import subprocess
import sys

wine, exe = sys.argv[1], sys.argv[2]


def run(*args):
    return subprocess.run([wine, exe, *args], capture_output=True, text=True, timeout=120)


problems = []
text = run()
if text.returncode != 0 or "No batteries found." not in text.stdout or "System\n  external power:" not in text.stdout:
    problems.append("text report: " + repr(text.stdout))
report = json.loads(run("--json", "--firmware", "1:0").stdout)
if set(report) != {"timestamp", "battery_count", "only_second_battery", "batteries", "system", "firmware"}:
    problems.append("json keys: " + repr(sorted(report)))
if set(report.get("system", {})) != {"ac_line", "battery_present", "remaining_percent", "remaining_time_s",
                                     "time_to_empty_s", "time_to_full_s", "remaining_capacity_mwh",
                                     "full_capacity_mwh", "rate_mw"}:
    problems.append("system keys: " + repr(sorted(report.get("system", {}))))
if report["firmware"]["value"] is not None:
    problems.append("Wine has no firmware class, yet: " + repr(report["firmware"]))
# The exposition parses, where Debian's Prometheus client is at hand.
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    text_string_to_metric_families = None
exposition = run("--prometheus")
if exposition.returncode != 0:
    problems.append("--prometheus: " + exposition.stderr)
elif text_string_to_metric_families is not None:
    names = {s.name for f in text_string_to_metric_families(exposition.stdout) for s in f.samples}
    if "pelmora_system_ac_online" not in names:
        problems.append("--prometheus: no system summary in " + repr(exposition.stdout))
# --monitor opens the DLL's watch (Wine's machine has no battery to wait on)
# and prints the report it starts with.
monitor = run("--monitor", "--count", "1")
if monitor.returncode != 0 or " system: " not in monitor.stdout:
    problems.append("--monitor: " + repr(monitor.stdout) + repr(monitor.stderr))
usage = run("--root", "x")
if usage.returncode != 2:
    problems.append("--root is Linux-only, yet accepted")
# No SQLite in this build: the history options stop with one line, exit 2.
for args in (["--log", "h.db"], ["--history", "h.db"], ["--history", "h.db", "--html", "h.html"]):
    refused = run(*args)
    # Wine's own diagnostics ("0048:err:...", "wine: ...") aside.
    said = [line for line in refused.stderr.splitlines() if not re.match(r"^([0-9a-f]{4}:\w+:|wine: )", line)]
    if (refused.returncode, refused.stdout, said) != (2, "", ["pelmora-info: the history (--log, --history, --html) "
                                                              "needs SQLite, which this Windows build lacks"]):
        problems.append("%s: %r" % (" ".join(args), (refused.returncode, refused.stdout, refused.stderr)))
# The battery class has no charge-limit control: the options say so, exit 2.
for args in (["--charge-limit", "BAT0", "40", "80"], ["--charge-behaviour", "BAT0", "auto"]):
    refused = run(*args)
    said = [line for line in refused.stderr.splitlines() if not re.match(r"^([0-9a-f]{4}:\w+:|wine: )", line)]
    if (refused.returncode, said) != (2, ["pelmora-info: %s: the Windows battery class has no charge-limit control"
                                          % args[0]]):
        problems.append("%s: %r" % (" ".join(args), (refused.returncode, refused.stdout, refused.stderr)))
# Every supply: the batteries of the battery class and the adapter.
supplies = run("--all", "--json")
document = json.loads(supplies.stdout) if supplies.returncode == 0 else {}
if [s["kind"] for s in document.get("supplies", [])][-1:] != ["mains"]:
    problems.append("--all: " + repr(supplies.stdout) + repr(supplies.stderr))
print("\n".join(problems) or "pelmora-info.exe: report shape as on Linux")
sys.exit(1 if problems else 0)
