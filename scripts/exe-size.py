#!/usr/bin/env python3
"""What makes the executable big: sums the bytes that each input of the link adds to
the loaded sections (code, read-only data, unwind tables, data), from the linker's
map (-Wl,-Map), grouped by archive (the product's own libraries, libstdc++, the
MinGW runtime, zlib, ...).

  exe-size.py MAP [--top N] [--figures EXE]

With --figures, prints FIGURE lines instead (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>
ok|miss|info): the executable's size, whether it is stripped, the size of its debug
file and the largest inputs. The size's goal: at most 1,000,000 bytes, stripped.
"""
import os
import subprocess
import collections
import re
import sys

# The shipped executable, stripped, is at most this big.
GOAL_BYTES = 1000000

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
    exe = None
    if "--figures" in args:
        i = args.index("--figures")
        exe = args[i + 1]
        del args[i:i + 2]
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
    if exe:
        figures(exe, sizes, total, top)
        return
    print("%-34s %9s %6s" % ("input (archive or object)", "bytes", "share"))
    for name, n in sizes.most_common(top):
        print("%-34s %9d %5.1f%%" % (name, n, 100.0 * n / total))
    rest = total - sum(n for _, n in sizes.most_common(top))
    print("%-34s %9d %5.1f%%" % ("(everything else)", rest, 100.0 * rest / total))
    print("%-34s %9d" % ("loaded sections in all", total))


def figures(exe, sizes, total, top):
    def figure(name, value, goal="", verdict="info"):
        print("FIGURE\t%s\t%s\t%s\t%s" % (name, value, goal, verdict))

    size = os.path.getsize(exe)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", "-t", exe], stdout=subprocess.PIPE,
                          check=True).stdout.decode()
    stripped = ".debug_info" not in dump and "no symbols" in dump
    if not stripped:
        verdict = "miss: the executable still carries its symbols"
    elif size > GOAL_BYTES:
        verdict = "miss: %s bytes stripped, %s over the goal" % (
            format(size, ","), format(size - GOAL_BYTES, ","))
    else:
        verdict = "ok"
    figure("exe.size_MB", "%.2f" % (size / 1e6), "<= %s bytes, stripped" % format(GOAL_BYTES, ","),
           verdict)
    figure("exe.size_bytes", str(size))
    debug = exe + ".debug"
    if os.path.exists(debug):
        figure("exe.debug_file_MB", "%.2f" % (os.path.getsize(debug) / 1e6))
    shown = ", ".join("%s %.0f KB" % (n, b / 1e3) for n, b in sizes.most_common(top))
    figure("exe.largest_inputs", shown)


if __name__ == "__main__":
    main()
