#!/usr/bin/env python3
"""Pelmora.dll carries a version resource with the project's version: the
fixed file and product versions and the strings a file's properties show."""
import struct
import sys

dll, version = sys.argv[1], sys.argv[2]
data = open(dll, "rb").read()
problems = []


def utf16(text):
    return text.encode("utf-16-le")


for key, value in (("FileVersion", version), ("ProductVersion", version), ("ProductName", "Pelmora"),
                   ("FileDescription", "Battery information")):
    at = data.find(utf16(key) + b"\0\0")
    if at < 0:
        problems.append(f"no {key} string")
        continue
    window = data[at:at + 200]
    if utf16(value) not in window:
        problems.append(f"{key} does not read {value!r}")

# VS_FIXEDFILEINFO starts with its signature; file and product versions follow.
signature = data.find(struct.pack("<I", 0xFEEF04BD))
if signature < 0:
    problems.append("no VS_FIXEDFILEINFO")
else:
    major, minor, patch = (int(p) for p in version.split("."))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, signature + 8)
    want_ms, want_ls = (major << 16) | minor, patch << 16
    if (file_ms, file_ls, product_ms, product_ls) != (want_ms, want_ls, want_ms, want_ls):
        problems.append("fixed versions differ from " + version)
print("\n".join(problems) or f"version resource {version}")
sys.exit(1 if problems else 0)
