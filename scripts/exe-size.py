#!/usr/bin/env python3
"""What makes the executable big: sums the bytes that each input of the link adds to
the loaded sections (code, read-only data, unwind tables, data), from the linker's
map (-Wl,-Map), grouped by archive (the product's own libraries, libstdc++, the
MinGW runtime, zlib, ...).

  exe-size.py MAP [--top N]
"""
import collections
import re
import sys

LOADED = (".text", ".rdata", ".data", ".pdata", ".xdata", ".tls", ".CRT", ".bss")


def group(path):
    base = path.rsplit("/", 1)[-1]
    m = re.match(r"(lib[^()]+\.a)\(", base)
    if m:
        return m.group(1)
    if base.endswith(".obj"):
        return base  # the product's own objects outside any archive (main.cpp.obj)
    return base


def main():
    args = sys.argv[1:]
    top = 12
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i:i + 2]
    sizes = collections.Counter()
    section = None
    pending = None  # an input section whose name was too long to share its line
    with open(args[0], encoding="utf-8", errors="replace") as f:
        for line in f:
            if line and not line[0].isspace():
                name = line.split()[0]
                section = name if name in LOADED else None
                if name.startswith("/DISCARD/") or name.startswith(".debug"):
                    section = None
                continue
            if section is None:
                continue
            parts = line.split()
            if pending is not None and len(parts) >= 3 and parts[0].startswith("0x"):
                sizes[group(parts[2])] += int(parts[1], 16)
                pending = None
                continue
            if len(parts) == 1 and parts[0].startswith("."):
                pending = parts[0]
                continue
            if len(parts) >= 4 and parts[0].startswith(".") and parts[1].startswith("0x"):
                sizes[group(parts[3])] += int(parts[2], 16)
    total = sum(sizes.values())
    print("%-34s %9s %6s" % ("input (archive or object)", "bytes", "share"))
    for name, n in sizes.most_common(top):
        print("%-34s %9d %5.1f%%" % (name, n, 100.0 * n / total))
    rest = total - sum(n for _, n in sizes.most_common(top))
    print("%-34s %9d %5.1f%%" % ("(everything else)", rest, 100.0 * rest / total))
    print("%-34s %9d" % ("loaded sections in all", total))


if __name__ == "__main__":
    main()
