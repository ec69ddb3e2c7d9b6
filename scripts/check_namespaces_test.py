#!/usr/bin/env python3
"""The namespace check on a scratch copy of the tree: the copy as it is passes; with a
`namespace record {` that defines something planted in a storage file it fails, naming
that file and line; a block that only forward-declares another module's type stays allowed.

Usage: check_namespaces_test.py --source TREE
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = {"third_party", "build", "node_modules", ".git", "dist"}
PLANTED_IN = os.path.join("storage", "db.cpp")
PLANTED = "namespace record {\nint planted_counter = 0;\n}  // namespace record\n"
FORWARD_IN = os.path.join("ui", "tray.cpp")
FORWARD = "namespace audio::record { class Recorder; }\n"


def copy_sources(source, scratch):
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d not in SKIP and not os.path.islink(os.path.join(folder, d))]
        rel = os.path.relpath(folder, source)
        for name in files:
            if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                os.makedirs(os.path.join(scratch, rel), exist_ok=True)
                shutil.copy2(os.path.join(folder, name), os.path.join(scratch, rel, name))


def check(tree):
    run = subprocess.run([sys.executable, os.path.join(HERE, "check_namespaces.py"), "--source", tree],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def prepend(path, text):
    with open(path, encoding="utf-8") as f:
        old = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + old)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="murmel-namespace-check-") as scratch:
        copy_sources(args.source, scratch)
        code, out = check(scratch)
        if code != 0:
            failures.append(f"the unchanged copy should pass, got {code}:\n{out}")
        prepend(os.path.join(scratch, PLANTED_IN), PLANTED)
        prepend(os.path.join(scratch, FORWARD_IN), FORWARD)
        code, out = check(scratch)
        if code != 1:
            failures.append(f"the planted namespace should fail the check, got {code}:\n{out}")
        expected = "storage/db.cpp:1: opens namespace record, but storage/ keeps its code in storage::"
        if expected not in out:
            failures.append(f"the report should say\n  {expected}\ngot:\n{out}")
        if "ui/tray.cpp" in out:
            failures.append(f"a forward declaration of another module's type should be allowed, got:\n{out}")
    for f in failures:
        print(f)
    if not failures:
        print("the check passes the tree and fails on a planted foreign namespace")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
