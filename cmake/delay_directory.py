#!/usr/bin/env python3
"""Points a linked executable's delay-import directory at its delay-load descriptors.

GNU ld (2.40) links the descriptors of `dlltool -y` libraries but leaves the PE
header's delay-import entry (data directory 13) empty, so no tool sees what the
executable loads late. The descriptors lie side by side in .text (each library's
`.text$2` section, sorted together by the linker script) and gui/delay_load_win.cpp
ends them with an empty one. This finds them by their symbols (run it before the
executable is stripped), checks that they form one table ended by the empty
descriptor, and writes the entry. An executable without delay imports is left alone.

  delay_directory.py --nm x86_64-w64-mingw32-nm EXE
"""
import argparse
import os
import struct
import subprocess
import sys

DESCRIPTOR = 32  # ImgDelayDescr: eight 32-bit fields
ENTRY = 13       # IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT


# The executable being written: a failure removes it, for the build tool keeps the
# output of a command that failed after the link, and would take that executable
# (neither pointed at its table nor stripped) as up to date at the next build.
target = None


def fail(msg):
    if target is not None:
        try:
            os.remove(target)
        except OSError:
            pass
    sys.exit("delay_directory: " + msg)


class Image:
    def __init__(self, data):
        self.data = data
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            fail("not a PE file")
        nsect, = struct.unpack_from("<H", data, pe + 6)
        opt_size, = struct.unpack_from("<H", data, pe + 20)
        self.opt = pe + 24
        magic, = struct.unpack_from("<H", data, self.opt)
        if magic != 0x20B:
            fail("not a 64-bit image")
        self.base, = struct.unpack_from("<Q", data, self.opt + 24)
        ndirs, = struct.unpack_from("<I", data, self.opt + 108)
        if ndirs <= ENTRY:
            fail("the image has no delay-import entry")
        self.entry = self.opt + 112 + ENTRY * 8
        self.sections = []
        at = self.opt + opt_size
        for i in range(nsect):
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, at + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), raw, rawsize))

    def offset(self, rva, n):
        for va, size, raw, rawsize in self.sections:
            if va <= rva and rva + n <= va + min(size, rawsize):
                return raw + rva - va
        fail("address 0x%x is not in the file" % rva)

    def read(self, rva, n):
        o = self.offset(rva, n)
        return self.data[o:o + n]

    def cstring(self, rva):
        o = self.offset(rva, 1)
        end = self.data.index(b"\0", o)
        return self.data[o:end].decode("ascii")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("exe")
    args = ap.parse_args()
    global target
    target = args.exe

    out = subprocess.run([args.nm, args.exe], stdout=subprocess.PIPE, check=True).stdout.decode()
    if not out.strip():
        fail("%s has no symbols (stripped already?)" % args.exe)
    addrs = sorted(int(line.split()[0], 16) for line in out.splitlines()
                   if line.split()[-1].startswith("__DELAY_IMPORT_DESCRIPTOR_"))
    with open(args.exe, "rb") as f:
        img = Image(bytearray(f.read()))
    if not addrs:
        return
    rvas = [a - img.base for a in addrs]
    for prev, cur in zip(rvas, rvas[1:]):
        if cur - prev != DESCRIPTOR:
            fail("the delay-load descriptors are not one table (0x%x, 0x%x)" % (prev, cur))
    end = rvas[-1] + DESCRIPTOR
    if any(img.read(end, DESCRIPTOR)):
        fail("no empty descriptor after the last one at 0x%x" % rvas[-1])
    names = []
    for rva in rvas:
        attrs, name, module, iat, names_rva = struct.unpack_from("<IIIII", img.read(rva, 20))
        if attrs != 1 or not name or not module or not iat or not names_rva:
            fail("descriptor at 0x%x is not an address-based one" % rva)
        names.append(img.cstring(name))
    struct.pack_into("<II", img.data, img.entry, rvas[0], end + DESCRIPTOR - rvas[0])
    with open(args.exe, "r+b") as f:
        f.write(img.data)
    print("delay imports: " + ", ".join(names))


if __name__ == "__main__":
    main()
