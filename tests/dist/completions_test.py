#!/usr/bin/env python3
"""The list of options the completions are made from, held equal to the
tool's --help and to its manual; the bash completion driven as bash drives
it (compgen under bash-completion); the zsh and fish ones parsed by their
shells.
Usage: completions_test.py PELMORA-INFO OPTIONS MANUAL COMPLETIONS-DIR"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL, OPTIONS, MANUAL, COMPLETIONS = map(os.path.abspath, sys.argv[1:5])
del sys.argv[1:5]
sys.path.insert(0, os.path.dirname(OPTIONS))
from generate import read_options  # noqa: E402

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
CI = os.environ.get("CI", "") not in ("", "0")


def need(path, what):
    if not os.path.exists(path) and not CI:
        raise unittest.SkipTest("NOTICE: %s not found: %s not checked" % (path, what))


class TheList(unittest.TestCase):
    def test_equal_to_help(self):
        help_text = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
        # "  --watch SECONDS", "  --prometheus[=WHAT]", "  -h, --help".
        found = re.findall(r"^  (?:-h, )?--([a-z-]+)(\[=[A-Z]+\]| [A-Z:]+)?", help_text, re.M)
        from_help = [(name, value.strip().strip("[]") if value else None) for name, value in found]
        listed = [(o["name"], o["value"]) for o in read_options(OPTIONS)]
        self.assertEqual(sorted(listed), sorted(from_help))

    def test_every_option_in_the_manual(self):
        with open(MANUAL, encoding="utf-8") as f:
            manual = f.read().replace("\\-", "-")
        # Each an item of its own: ".TP" and the option's name in bold.
        items = re.findall(r"^\.TP\n\.B[IR]? (?:-h \", \" )?--([a-z-]+)", manual, re.M)
        self.assertEqual(sorted(items), sorted(o["name"] for o in read_options(OPTIONS)))


class Bash(unittest.TestCase):
    def setUp(self):
        need(BASH_COMPLETION, "the bash completion")
        self.work = tempfile.mkdtemp(prefix="pelmora-completion-")
        os.mkdir(os.path.join(self.work, "tree"))
        open(os.path.join(self.work, "history.db"), "w").close()
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        program = os.path.join(self.bin, "pelmora-fake-notify")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(program, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work)

    def complete(self, line):
        """What the completion offers for the word at the end of `line`."""
        script = """
            . %s
            . %s/pelmora-info
            read -ra COMP_WORDS <<<"$LINE"
            [[ $LINE == *' ' ]] && COMP_WORDS+=('')
            COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
            COMP_LINE=$LINE COMP_POINT=${#LINE}
            _pelmora_info pelmora-info "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf '%%s\\n' "${COMPREPLY[@]}"
        """ % (BASH_COMPLETION, COMPLETIONS)
        env = dict(os.environ, LINE=line, PATH=self.bin + ":/usr/bin:/bin")
        result = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, cwd=self.work,
                                env=env, check=True)
        return sorted(word for word in result.stdout.split("\n") if word)

    CASES = [
        ("pelmora-info --mon", ["--monitor"]),
        ("pelmora-info --h", ["--help", "--history", "--html"]),
        ("pelmora-info --on-", ["--on-critical", "--on-low"]),
        ("pelmora-info --prometheus=", ["all", "system"]),
        ("pelmora-info --prometheus=s", ["system"]),
        ("pelmora-info --root ", ["bin", "tree"]),
        ("pelmora-info --log ", ["bin", "history.db", "tree"]),
        ("pelmora-info --history=hi", ["history.db"]),
        ("pelmora-info --watch ", []),
        ("pelmora-info --on-low ", []),
        ("pelmora-info --monitor --on-low 15 pelmora-fake-", ["pelmora-fake-notify"]),
        ("pelmora-info --json --tr", ["--trace"]),
        ("pelmora-info -h", ["-h"]),
    ]

    def test_completes(self):
        for line, expected in self.CASES:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)

    def test_every_option_offered(self):
        offered = self.complete("pelmora-info --")
        self.assertEqual(offered, sorted("--" + o["name"] for o in read_options(OPTIONS)))


class OtherShells(unittest.TestCase):
    def test_parsed(self):
        for shell, name in (("zsh", "_pelmora-info"), ("fish", "pelmora-info.fish")):
            with self.subTest(shell=shell):
                if shutil.which(shell) is None and not CI:
                    self.skipTest("NOTICE: %s not found: its completion not parsed" % shell)
                result = subprocess.run([shell, "-n", os.path.join(COMPLETIONS, name)], capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    def fish(self, line, cwd):
        script = "source %s; complete -C %s" % (os.path.join(COMPLETIONS, "pelmora-info.fish"), shlex.quote(line))
        result = subprocess.run(["fish", "--no-config", "-c", script], capture_output=True, text=True, check=True,
                                cwd=cwd)
        return sorted(line.split("\t")[0] for line in result.stdout.splitlines())

    def test_fish_completes(self):
        if shutil.which("fish") is None and not CI:
            self.skipTest("NOTICE: fish not found")
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "tree"))
            open(os.path.join(work, "history.db"), "w").close()
            # An option with words to offer comes also with its '=' (--prometheus=).
            offered = sorted({word.rstrip("=") for word in self.fish("pelmora-info --", work)})
            self.assertEqual(offered, sorted("--" + o["name"] for o in read_options(OPTIONS)))
            for line, expected in [
                ("pelmora-info --prometheus=", ["--prometheus=all", "--prometheus=system"]),
                ("pelmora-info --root ", ["tree/"]),
                ("pelmora-info --log ", ["history.db", "tree/"]),
                ("pelmora-info --watch ", []),
                ("pelmora-info -", sorted(["-h"] + self.fish("pelmora-info --", work))),
                # Complete already: nothing follows -h (an option of another's -h would).
                ("pelmora-info -h", []),
            ]:
                with self.subTest(line=line):
                    self.assertEqual(self.fish(line, work), expected)

    def test_zsh_arguments(self):
        """Each option once in the _arguments descriptions, with its value's action
        (zsh parses the descriptions only when completing, which needs a terminal)."""
        with open(os.path.join(COMPLETIONS, "_pelmora-info"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef pelmora-info\n"))
        descriptions = re.findall(r"^    (.*?) ?\\?$", text, re.M)
        found = {}
        for described in descriptions:
            names = re.findall(r"--([a-z-]+)[=\[]", described) or re.findall(r"--([a-z-]+)\}", described)
            self.assertEqual(len(names), 1, described)
            self.assertNotIn(names[0], found)
            found[names[0]] = described
        actions = {"-": None, "file": ":_files'", "directory": ":_files -/'", "command": ":_command_names -e'"}
        for option in read_options(OPTIONS):
            with self.subTest(option=option["name"]):
                described = found.pop(option["name"])
                if option["value"] is None:
                    self.assertRegex(described, r"\]'$")
                elif option["completion"].startswith("words:"):
                    self.assertTrue(described.endswith("::what:(%s)'" % " ".join(option["completion"][6:].split(","))))
                elif actions[option["completion"]]:
                    self.assertTrue(described.endswith(actions[option["completion"]]), described)
                else:
                    self.assertTrue(described.endswith(":%s: '" % option["value"].lower().replace(":", "\\:")), described)
        self.assertEqual(found, {})


if __name__ == "__main__":
    unittest.main()
