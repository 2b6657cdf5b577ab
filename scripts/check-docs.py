#!/usr/bin/env python3
"""Checks the documentation against the tree it describes.

  check-docs.py ROOT

- README.md shows the two commands exactly as they are run ("bash scripts/run.sh" and
  "bash scripts/test.sh"), and .ci/run runs the test command;
- every relative link of README.md and docs/*.md names a file or folder that exists, and a
  link with "#anchor" names a heading of that document (anchors as the common Markdown
  renderers make them: lower case, punctuation other than "-" and "_" dropped, spaces as "-");
- the benchmark headline's two marker lines, which bench/report.py writes between, are there.

Prints one line per fault and exits 1 when there is one.
"""
import os
import re
import sys

COMMANDS = ["bash scripts/run.sh", "bash scripts/test.sh"]
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def anchor(heading):
    text = re.sub(r"`", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def lines_outside_code(text):
    inside = False
    for n, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield n, line


def anchors(path):
    seen = {}
    found = set()
    with open(path, encoding="utf-8") as f:
        for _, line in lines_outside_code(f.read()):
            m = HEADING.match(line)
            if not m:
                continue
            a = anchor(m.group(2))
            # Renderers number repeated headings: "x", "x-1", "x-2".
            k = seen.get(a, 0)
            seen[a] = k + 1
            found.add(a if k == 0 else "%s-%d" % (a, k))
    return found


def check_links(root, doc, faults):
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    rel = os.path.relpath(doc, root)
    for n, line in lines_outside_code(text):
        line = re.sub(r"`[^`]*`", "", line)  # code spans hold no links
        for target in LINK.findall(line):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                continue
            path, _, frag = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(dest):
                faults.append("%s:%d: link to %s: no such file" % (rel, n, target))
                continue
            if frag and dest.endswith(".md") and frag not in anchors(dest):
                faults.append("%s:%d: link to %s: %s has no heading with that anchor"
                              % (rel, n, target, os.path.relpath(dest, root)))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    faults = []
    readme = os.path.join(root, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    starts = [line.split("#")[0].strip() for line in text.splitlines()]
    for c in COMMANDS:
        if c not in starts:
            faults.append("README.md: no line with the command %r" % c)
    with open(os.path.join(root, ".ci", "run"), encoding="utf-8") as f:
        if COMMANDS[1] not in [line.strip() for line in f]:
            faults.append(".ci/run: does not run %r" % COMMANDS[1])
    docs = [readme] + sorted(os.path.join(root, "docs", n) for n in os.listdir(
        os.path.join(root, "docs")) if n.endswith(".md"))
    for doc in docs:
        check_links(root, doc, faults)
    with open(os.path.join(root, "docs", "benchmarks.md"), encoding="utf-8") as f:
        bench = f.read()
    b = bench.find("<!-- headline: begin")
    if b < 0 or bench.find("<!-- headline: end -->", b) < 0:
        faults.append("docs/benchmarks.md: the headline's marker lines are missing")
    for fault in faults:
        print("docs: %s" % fault)
    if faults:
        return 1
    print("docs: %d documents, their links and the README's commands hold" % len(docs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
