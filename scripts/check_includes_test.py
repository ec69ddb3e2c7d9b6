#!/usr/bin/env python3
"""The include check on a scratch copy of the tree: the copy as it is passes, and the
same copy with one upward include planted (the audio library reaching into the store,
which it does not link) fails, naming the file and the library it reaches.

Usage: check_includes_test.py --links BUILD/module_links.txt --source TREE
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = {"third_party", "build", "node_modules", ".git"}
PLANTED_IN = os.path.join("audio", "wav.cpp")
PLANTED = '#include "storage/db.h"\n'


def copy_sources(source, scratch):
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d not in SKIP and not os.path.islink(os.path.join(folder, d))]
        rel = os.path.relpath(folder, source)
        for name in files:
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                os.makedirs(os.path.join(scratch, rel), exist_ok=True)
                shutil.copy2(os.path.join(folder, name), os.path.join(scratch, rel, name))


def check(links, tree):
    run = subprocess.run([sys.executable, os.path.join(HERE, "check_includes.py"), "--links", links, "--source", tree],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="murmel-include-check-") as scratch:
        copy_sources(args.source, scratch)
        code, out = check(args.links, scratch)
        if code != 0:
            failures.append(f"the unchanged copy should pass, got {code}:\n{out}")
        target = os.path.join(scratch, PLANTED_IN)
        with open(target, encoding="utf-8") as f:
            text = f.read()
        with open(target, "w", encoding="utf-8") as f:
            f.write(PLANTED + text)
        code, out = check(args.links, scratch)
        if code != 1:
            failures.append(f"the planted include should fail the check, got {code}:\n{out}")
        expected = "audio/wav.cpp: includes storage/db.h of murmel_storage, which murmel_audio does not link"
        if expected not in out:
            failures.append(f"the report should say\n  {expected}\ngot:\n{out}")
    for f in failures:
        print(f)
    if not failures:
        print("the check passes the tree and fails on a planted upward include")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
