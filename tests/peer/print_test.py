#!/usr/bin/env python3
"""The upload peer's --print line (what the demo shows per upload): it names the
file and the answer, and of the key only its length and, for a key longer than four
characters, its first two; never the key itself."""
import argparse
import base64
import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_peer  # noqa: E402


def printed_line(key):
    args = argparse.Namespace(mode="ok", record_dir=None, record_meta=False,
                              control_dir=None, print_uploads=True)
    peer = upload_peer.Peer(args)
    rec = {"method": "POST", "path": "/webservices/ir/", "answer": 200,
           "key_b64": base64.b64encode(key).decode("ascii") if key is not None else None,
           "parts": [{"name": "file", "filename": "sample.air", "size": 6}]}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        peer.record("tag", rec)
    return out.getvalue()


class PrintedKey(unittest.TestCase):
    def test_masked(self):
        cases = [
            (b"demo-key", 'key "de..." (8 characters)'),
            (b"abcde", 'key "ab..." (5 characters)'),
            (b"abcd", 'key "..." (4 characters)'),
            (b"k", 'key "..." (1 characters)'),
            (b"", 'key "..." (0 characters)'),
            ("ключ-секрет".encode(), 'key "кл..." (11 characters)'),
            (b"\x01\x02secret", 'key "\\x01\\x02..." (8 characters)'),
            (None, "no key"),
        ]
        for key, mask in cases:
            with self.subTest(key=key):
                line = printed_line(key)
                self.assertIn("sample.air (6 bytes), " + mask + " -> 200", line)
                self.assertEqual(line.count("\n"), 1)
                if key and len(key) > 2:
                    self.assertNotIn(key.decode("utf-8", "replace"), line)
                    self.assertNotIn(key.decode("utf-8", "replace")[:3], line)


if __name__ == "__main__":
    unittest.main()
