#!/usr/bin/env python3
"""The fleet's rules and dashboard: promtool's check and unit tests pass; the
tests' input series are named as node_exporter scrapes them, with
pelmora-info's file in its textfile collector; every dashboard expression is
one the tests evaluate; and each series name in the rules, misspelt, fails
the tests.
Usage: rules_test.py PROMTOOL NODE-EXPORTER PELMORA-INFO SOURCE-DIR"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import yaml

PROMTOOL, NODE_EXPORTER, TOOL, SOURCE = sys.argv[1:5]
del sys.argv[1:5]
RULES = os.path.join(SOURCE, "dist", "prometheus", "pelmora.rules.yml")
DASHBOARD = os.path.join(SOURCE, "dist", "grafana", "pelmora-fleet.json")
TESTS = [os.path.join(SOURCE, "tests", "dist", name) for name in ("pelmora.rules.test.yml", "pelmora.wear.test.yml")]
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "two-batteries")
# A series name in PromQL: node_... or pelmora_..., or a recording rule's.
SERIES = re.compile(r"\b(?:node|pelmora)[a-z_:]*[a-z]\b")


def promtool(work, *args):
    return subprocess.run([PROMTOOL, *args], cwd=work, capture_output=True, text=True, timeout=120)


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def rule_expressions(rules):
    return [rule["expr"] for group in rules["groups"] for rule in group["rules"]]


def dashboard_expressions(node):
    if isinstance(node, dict):
        return ([node["expr"]] if "expr" in node else []) + [e for v in node.values() for e in dashboard_expressions(v)]
    if isinstance(node, list):
        return [e for v in node for e in dashboard_expressions(v)]
    return []


def scraped_names():
    """The series node_exporter serves from its power-supply collector on a
    captured tree and its textfile collector holding pelmora-info's file."""
    with tempfile.TemporaryDirectory() as work:
        sysfs, textfiles = os.path.join(work, "sys"), os.path.join(work, "textfile")
        os.makedirs(os.path.join(sysfs, "class"))
        shutil.copytree(FIXTURE, os.path.join(sysfs, "class", "power_supply"))
        os.mkdir(textfiles)
        subprocess.run([TOOL, "--root", os.path.join(sysfs, "class", "power_supply"), "--textfile",
                        os.path.join(textfiles, "pelmora.prom")], check=True, timeout=60)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        exporter = subprocess.Popen([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
                                     "--collector.disable-defaults", "--collector.powersupplyclass",
                                     "--collector.textfile", "--collector.textfile.directory=" + textfiles,
                                     "--path.sysfs=" + sysfs], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as response:
                        text = response.read().decode()
                    break
                except OSError:
                    if time.monotonic() > deadline or exporter.poll() is not None:
                        raise
                    time.sleep(0.05)
        finally:
            exporter.terminate()
            exporter.wait(timeout=30)
    return {line.split("{")[0].split(" ")[0] for line in text.splitlines() if line and not line.startswith("#")}


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pelmora-rules-")
        for path in [RULES, *TESTS]:
            shutil.copy(path, cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_check_and_unit_tests(self):
        checked = promtool(self.work, "check", "rules", "pelmora.rules.yml")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tested = promtool(self.work, "test", "rules", *map(os.path.basename, TESTS))
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_input_series_as_scraped(self):
        scraped = scraped_names()
        for path in TESTS:
            for test in load(path)["tests"]:
                for series in test["input_series"]:
                    name = series["series"].split("{")[0]
                    with self.subTest(test=test["name"], series=name):
                        self.assertIn(name, scraped)

    def test_every_dashboard_expression_evaluated(self):
        with open(DASHBOARD, encoding="utf-8") as f:
            dashboard = json.load(f)
        expressions = dashboard_expressions(dashboard["panels"])
        self.assertTrue(expressions)
        tested = [e["expr"] for t in load(TESTS[0])["tests"] if t["name"] == "dashboard" for e in t["promql_expr_test"]]
        self.assertEqual(sorted(expressions), sorted(tested))

    def test_a_misspelt_series_fails(self):
        with open(RULES, encoding="utf-8") as f:
            rules = f.read()
        names = sorted({name for expr in rule_expressions(load(RULES)) for name in SERIES.findall(expr)})
        self.assertIn("node_textfile_mtime_seconds", names)
        for name in names:
            with self.subTest(name=name):
                wrong = re.sub(r"\b%s\b" % re.escape(name), name + "_wrong", rules)
                with open(os.path.join(self.work, "pelmora.rules.yml"), "w", encoding="utf-8") as f:
                    f.write(wrong)
                try:
                    tested = promtool(self.work, "test", "rules", *map(os.path.basename, TESTS))
                finally:
                    shutil.copy(RULES, self.work)
                self.assertNotEqual(tested.returncode, 0, "the tests pass with %s misspelt" % name)


if __name__ == "__main__":
    unittest.main()
