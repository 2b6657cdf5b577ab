#!/usr/bin/env python3
"""A file system that answers every request late, and then with an error: what a
share that is down looks like to the programs that use it (each status call takes
seconds and fails).

It speaks the kernel's FUSE protocol itself: as root it opens /dev/fuse and mounts
itself with mount(2), so nothing beyond Python is needed. It answers the kernel's
INIT at once and every other request after --delay seconds with --error; it ends
when its file system is unmounted (umount -l MOUNTPOINT) or on SIGTERM.

A request whose caller is interrupted (the kernel sends INTERRUPT: the calling thread
got a signal, say because its process is ending) is answered at once with EINTR, as
a network file system abandons the request of a program that goes away. Without
that, Linux could not end a process while one of its threads waits here.

usage: slow_fs.py MOUNTPOINT [--delay S] [--error EIO|ENOENT] [--ready-file F]
"""
import argparse
import ctypes
import errno
import os
import signal
import struct
import sys
import threading

FUSE_FORGET = 2
FUSE_INIT = 26
FUSE_INTERRUPT = 36
FUSE_DESTROY = 38
FUSE_BATCH_FORGET = 42
NO_REPLY = {FUSE_FORGET, FUSE_BATCH_FORGET}

MS_NOSUID = 2
MS_NODEV = 4

IN_HEADER = struct.Struct("<IIQQIIII")  # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mountpoint")
    ap.add_argument("--delay", type=float, default=8.0)
    ap.add_argument("--error", default="EIO", choices=["EIO", "ENOENT"])
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    error = getattr(errno, args.error)

    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
    if libc.mount(b"kfw-slow", os.fsencode(args.mountpoint), b"fuse", MS_NOSUID | MS_NODEV,
                  opts) != 0:
        e = ctypes.get_errno()
        sys.exit(f"slow_fs: mount {args.mountpoint}: {os.strerror(e)}")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    lock = threading.Lock()
    waiting = {}  # unique -> its timer, until answered

    def reply(unique, err, payload=b""):
        with lock:
            waiting.pop(unique, None)
            try:
                os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -err, unique) + payload)
            except OSError:
                pass  # answered already, or the mount is gone

    def interrupt(unique):
        with lock:
            timer = waiting.get(unique)
        if timer is not None:
            timer.cancel()  # when it has fired already, this second answer is refused
            reply(unique, errno.EINTR)

    while True:
        try:
            data = os.read(fd, (1 << 17) + 4096)
        except InterruptedError:
            continue
        except OSError as e:
            if e.errno == errno.ENODEV:  # unmounted
                return
            raise
        if len(data) < IN_HEADER.size:
            continue
        _, opcode, unique, *_ = IN_HEADER.unpack_from(data)
        if opcode == FUSE_INIT:
            major, minor, readahead, _flags = struct.unpack_from("<IIII", data, IN_HEADER.size)
            # The reply of protocol 7.22: major, minor, max_readahead, flags,
            # max_background, congestion_threshold, max_write.
            reply(unique, 0, struct.pack("<IIIIHHI", 7, 22, readahead, 0, 64, 48, 65536))
            if args.ready_file:
                with open(args.ready_file, "w") as f:
                    f.write(str(os.getpid()))
        elif opcode == FUSE_INTERRUPT:
            (target,) = struct.unpack_from("<Q", data, IN_HEADER.size)
            interrupt(target)
        elif opcode in NO_REPLY:
            continue
        elif opcode == FUSE_DESTROY:
            reply(unique, 0)
            return
        else:
            t = threading.Timer(args.delay, reply, (unique, error))
            t.daemon = True
            with lock:
                waiting[unique] = t
            t.start()


if __name__ == "__main__":
    main()
