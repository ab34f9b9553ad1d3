#!/usr/bin/env python3
"""The README's C and C++ programs, as printed: each ```c or ```cpp block
with a main is compiled (C99 or C++17, warnings as errors) against the
library and, on Linux, run on a captured tree; what it prints must be the
```text block that follows it. For a Windows build, each is linked as the
README's shipping table says a MinGW-w64 host is, and its imports must be
the DLLs that table names.

Usage: check_examples.py linux README CC CXX INCLUDE LIBRARY TREE WORK
       check_examples.py windows README CC CXX INCLUDE IMPORT_LIBRARY OBJDUMP BITS WORK"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WARNINGS = ["-Wall", "-Wextra", "-pedantic", "-Werror"]
# The DLLs every Windows program may import: the system's own.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ucrtbase.dll"}


def programs(readme):
    """[(language, source, expected output or None, line)] in the README's order."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    blocks = [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1)
              for m in re.finditer(r"^```(\w*)\n(.*?)^```\n", text, re.S | re.M)]
    found = []
    for i, (language, source, line) in enumerate(blocks):
        if language not in ("c", "cpp"):
            continue
        if not re.search(r"^int main\(", source, re.M):
            raise SystemExit(f"README.md:{line}: a {language} example that is no whole program (no main)")
        expected = blocks[i + 1][1] if i + 1 < len(blocks) and blocks[i + 1][0] == "text" else None
        found.append((language, source, expected, line))
    if not found:
        raise SystemExit("no C or C++ program in " + readme)
    return found


def compile_program(language, source, compilers, include, work, name, extra):
    path = os.path.join(work, name + (".c" if language == "c" else ".cpp"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    compiler, standard = (compilers[0], "-std=c99") if language == "c" else (compilers[1], "-std=c++17")
    output = os.path.join(work, name)
    result = subprocess.run([compiler, standard, *WARNINGS, "-I", include, path, *extra, "-o", output],
                            capture_output=True, text=True)
    return output, result


def check_linux(readme, cc, cxx, include, library, tree, work):
    # The program runs as printed; an object of the test's own, linked
    # beside it, points the library at the captured tree before main.
    chooser = os.path.join(work, "use_tree.o")
    subprocess.run([cc, "-std=c99", *WARNINGS, "-I", include, f'-DPELMORA_TREE="{tree}"', "-c",
                    os.path.join(HERE, "use_tree.c"), "-o", chooser], check=True)
    directory = os.path.dirname(library)
    problems = []
    for n, (language, source, expected, line) in enumerate(programs(readme)):
        where = f"README.md:{line} ({language})"
        program, built = compile_program(language, source, (cc, cxx), include, work, f"example{n}",
                                         [chooser, "-L", directory, "-lpelmora", f"-Wl,-rpath,{directory}"])
        if built.returncode != 0:
            problems.append(f"{where} does not compile:\n{built.stderr}")
            continue
        ran = subprocess.run([program], capture_output=True, text=True, timeout=60)
        if ran.returncode != 0:
            problems.append(f"{where} exits with {ran.returncode}: {ran.stderr}")
        elif expected is None:
            problems.append(f"{where} has no ```text block after it with what it prints")
        elif ran.stdout != expected:
            problems.append(f"{where} prints\n{ran.stdout}instead of\n{expected}")
        else:
            print(f"{where}: compiles, runs and prints what the README shows")
    return problems


def imports(objdump, program):
    listing = subprocess.run([objdump, "-p", program], capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", listing)} - SYSTEM_DLLS


def shipped(readme, bits):
    """The DLLs the shipping table says a MinGW-w64 C or C++ host of this
    width ships: {language: (default link, with -static-libgcc -static-libstdc++)}."""
    with open(readme, encoding="utf-8") as f:
        rows = [line for line in f if line.startswith("| MinGW-w64")]
    table = {}
    for row in rows:
        host, ship = row.split("|")[1].strip(), row.split("|")[4]
        widths = re.findall(r"(32|64)-", host)
        language = "cpp" if host.endswith("C++") else "c"
        if bits not in widths or not host.endswith(("C", "C++")):
            continue
        default, _, static = ship.partition("; or")
        names = lambda part: {n.lower() for n in re.findall(r"`([\w+.-]+\.dll)`", part)}
        table[language] = (names(default), names(static) if static else names(default))
    return table


def check_windows(readme, cc, cxx, include, import_library, objdump, bits, work):
    table = shipped(readme, bits)
    problems = []
    for n, (language, source, _, line) in enumerate(programs(readme)):
        where = f"README.md:{line} ({language}, {bits}-bit MinGW-w64)"
        if language not in table:
            problems.append(f"{where}: the shipping table has no row for it")
            continue
        for flags, expected in (([], table[language][0]), (["-static-libgcc", "-static-libstdc++"], table[language][1])):
            program, built = compile_program(language, source, (cc, cxx), include, work, f"example{n}",
                                             [import_library, *flags])
            if built.returncode != 0:
                problems.append(f"{where} does not compile:\n{built.stderr}")
                continue
            needed = imports(objdump, program + ".exe" if os.path.exists(program + ".exe") else program)
            if needed != expected:
                problems.append(f"{where} {' '.join(flags) or 'linked by default'} imports {sorted(needed)}, "
                                f"the table says to ship {sorted(expected)}")
            else:
                print(f"{where} {' '.join(flags) or 'linked by default'}: ships {sorted(expected)}, as the table says")
    return problems


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    work = args[-1]
    os.makedirs(work, exist_ok=True)
    problems = check_linux(*args) if mode == "linux" else check_windows(*args)
    print("\n".join(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
