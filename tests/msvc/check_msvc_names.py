#!/usr/bin/env python3
"""The names a Visual C++ ABI compiler gives the header's declarations are
exactly the Visual C++ names in the .def (and the plain flat names)."""
import re
import subprocess
import sys

nm, obj, def_file, machine = sys.argv[1:5]
undefined = subprocess.run([nm, "--undefined-only", obj], check=True, capture_output=True, text=True).stdout
referenced = set()
for line in undefined.split("\n"):
    fields = line.split()
    if not fields:
        continue
    name = re.sub(r"^__imp_", "", fields[-1])
    # 32-bit C names carry the C decoration's underscore.
    if machine == "x86" and not name.startswith("?"):
        name = name[1:]
    referenced.add(name)

listed = set()
for line in open(def_file, encoding="utf-8"):
    line = line.split(";", 1)[0].strip()
    if not line or line.startswith(("LIBRARY", "EXPORTS")) or line.startswith("_Z"):
        continue
    listed.add(line.split("=", 1)[0])

problems = [f"the header gives {n}, the .def lacks it" for n in sorted(referenced - listed)]
problems += [f"the .def exports {n}, the header gives no such name" for n in sorted(listed - referenced)]
print("\n".join(problems) or f"{len(referenced)} Visual C++ names agree")
sys.exit(1 if problems else 0)
