#!/usr/bin/env python3
"""Holds Pelmora.dll's export table against the checked-in .def file and
both against the declarations of include/Pelmora.h, and checks that the DLL
imports system DLLs only."""
import argparse
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "powrprof.dll",
               "setupapi.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


def objdump(tool, dll):
    return subprocess.run([tool, "-p", dll], check=True, capture_output=True, text=True).stdout


def dll_exports(dump):
    names, inside = [], False
    for line in dump.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            inside = True
            continue
        if inside:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not match:
                break
            names.append(match.group(1))
    return names


def dll_imports(dump):
    return [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", dump)]


def def_entries(path):
    """(exported name, internal name) of every EXPORTS line."""
    entries, inside = [], False
    for raw in open(path, encoding="utf-8"):
        line = raw.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            inside = True
            continue
        if inside:
            name, _, internal = line.split()[0].partition("=")
            entries.append((name, internal or name))
    return entries


def header_declarations(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    body = re.search(r"class\s+PELMORA_API\s+CPelmora\s*\{(.*?)\n\};", text, re.S).group(1)
    members = {"CPelmora::" + m.group(1).replace(" ", "")
               for m in re.finditer(r"(~?CPelmora|operator\s*=|\b\w+)\s*\(", body)
               if not m.group(1).startswith("PELMORA")}
    flat = set(re.findall(r"PELMORA_API\s+[\w\s\*]+?PELMORA_CALL\s+(\w+)\s*\(", text))
    return members | flat


def demangled_function(cxxfilt, name):
    shown = subprocess.run([cxxfilt, "--no-strip-underscore", name], check=True, capture_output=True, text=True).stdout.strip()
    return re.sub(r"\(.*$", "", shown)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--objdump", "--cxxfilt", "--dll", "--def", "--header"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    dump = objdump(args.objdump, args.dll)
    entries = def_entries(getattr(args, "def"))
    exported, listed = dll_exports(dump), [name for name, _ in entries]
    problems = []
    for name in sorted(set(exported) - set(listed)):
        problems.append(f"exported but not in the .def: {name}")
    for name in sorted(set(listed) - set(exported)):
        problems.append(f"in the .def but not exported: {name}")

    # Visual C++ names stand for GCC-built functions or the constructor
    # bridges; the names themselves are checked against that compiler in
    # tests/msvc.
    gcc_names = {name for name in listed if not name.startswith("?")}
    bridges = {"pelmora_msvc_construct", "pelmora_msvc_copy_construct"}
    for name, internal in entries:
        if name.startswith("?") and internal not in gcc_names | bridges:
            problems.append(f"{name} is bound to {internal}, which is no export of GCC's")
    if not any(n.startswith("?") for n in listed):
        problems.append("no Visual C++ names in the .def")

    declared = header_declarations(args.header)
    defined = {demangled_function(args.cxxfilt, name) for name in gcc_names}
    for name in sorted(declared - defined):
        problems.append(f"declared in the header but not exported: {name}")
    for name in sorted(defined - declared):
        problems.append(f"exported but not declared in the header: {name}")

    for dll in dll_imports(dump):
        if dll.lower() not in SYSTEM_DLLS:
            problems.append(f"imports a DLL that is not the system's: {dll}")

    for problem in problems:
        print(problem)
    print(f"{len(exported)} exports, {len(declared)} declarations, imports: {', '.join(dll_imports(dump))}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
