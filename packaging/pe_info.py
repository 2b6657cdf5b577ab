#!/usr/bin/env python3
"""What the package needs of a Windows executable, read from the file itself:

  pe_info.py version EXE         prints the version X.Y.Z.W of EXE's version block; fails
                                 unless its file and product versions, numeric and text,
                                 all say the same
  pe_info.py checksum EXE        fails unless the PE header's checksum is EXE's own

Windows Installer verifies the checksum of a file whose File row asks for it, and takes
the version of a versioned file from the File row; both must be the file's own.
"""
import struct
import sys
from array import array

RT_VERSION = 16


class Unreadable(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def headers(data):
    """The offsets of the optional header and the section table, and the optional header's size."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise Unreadable("not an executable (no MZ header)")
    pe = u32(data, 0x3C)
    if data[pe : pe + 4] != b"PE\0\0":
        raise Unreadable("not a PE executable")
    sections = u16(data, pe + 6)
    optional_size = u16(data, pe + 20)
    optional = pe + 24
    return optional, optional + optional_size, sections


def checksum_offset(data):
    optional, _, _ = headers(data)
    return optional + 64


def own_checksum(data):
    """The PE checksum: the 16-bit sum with end-around carry of the file, its checksum
    field counted as zero, plus the file's length."""
    at = checksum_offset(data)
    body = bytearray(data)
    body[at : at + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body.append(0)
    words = array("H")
    words.frombytes(bytes(body))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def resource_data(data):
    """The bytes of the first version resource."""
    optional, table, count = headers(data)
    magic = u16(data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    rva = u32(data, directories + 2 * 8)
    if rva == 0:
        raise Unreadable("no resources")
    sections = []
    for i in range(count):
        s = table + 40 * i
        size, address, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((address, max(size, raw_size), raw))

    def offset(at):
        for address, size, raw in sections:
            if address <= at < address + size:
                return raw + at - address
        raise Unreadable(f"address 0x{at:x} is in no section")

    base = offset(rva)

    def entries(directory):
        named, ids = u16(data, base + directory + 12), u16(data, base + directory + 14)
        for i in range(named + ids):
            e = base + directory + 16 + 8 * i
            yield u32(data, e), u32(data, e + 4)

    def child(directory, wanted=None):
        for name, target in entries(directory):
            if wanted is None or name == wanted:
                return target
        raise Unreadable("no version resource")

    level = child(0, RT_VERSION)
    for _ in range(2):  # the resource's identifier, then its language
        if not level & 0x80000000:
            raise Unreadable("malformed resource directory")
        level = child(level & 0x7FFFFFFF)
    at, size = struct.unpack_from("<II", data, base + level)
    start = offset(at)
    return data[start : start + size]


def blocks(data, start, end):
    """The version block's nodes between start and end: (key, value bytes, type, children)."""
    out = []
    at = start
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        if length == 0:
            break
        stop = min(at + length, end)
        key_end = at + 6
        while key_end + 1 < stop and data[key_end : key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6 : key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_at : value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        out.append((key, value, kind, blocks(data, children_at, stop)))
        at = (stop + 3) & ~3
    return out


def version(data):
    info = resource_data(data)
    top = blocks(info, 0, len(info))
    if not top or top[0][0] != "VS_VERSION_INFO":
        raise Unreadable("the version resource holds no VS_VERSION_INFO")
    _, fixed, _, children = top[0]
    if len(fixed) < 52 or u32(fixed, 0) != 0xFEEF04BD:
        raise Unreadable("the version block has no fixed part")

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    found = {
        "FILEVERSION": dotted(u32(fixed, 8), u32(fixed, 12)),
        "PRODUCTVERSION": dotted(u32(fixed, 16), u32(fixed, 20)),
    }
    for key, _, _, tables in children:
        if key != "StringFileInfo":
            continue
        for _, _, _, strings in tables:
            for name, value, _, _ in strings:
                if name in ("FileVersion", "ProductVersion"):
                    found[name] = value.decode("utf-16-le").rstrip("\0")
    for name in ("FileVersion", "ProductVersion"):
        found.setdefault(name, "(none)")
    if len(set(found.values())) != 1:
        said = ", ".join(f"{k} {v}" for k, v in found.items())
        raise Unreadable(f"the version block disagrees with itself: {said}")
    return found["FILEVERSION"]


def main(argv):
    if len(argv) != 3 or argv[1] not in ("version", "checksum"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    what, path = argv[1], argv[2]
    try:
        with open(path, "rb") as f:
            data = f.read()
        if what == "version":
            print(version(data))
        else:
            stored, own = u32(data, checksum_offset(data)), own_checksum(data)
            if stored != own:
                print(f"{path}: PE checksum 0x{stored:08x}, not its own 0x{own:08x}", file=sys.stderr)
                return 1
    except (OSError, Unreadable, struct.error, UnicodeDecodeError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
