#!/usr/bin/env python3
"""The include check on a scratch copy of the tree and of the build's link graph: the
copy as it is passes; each planted fault below fails it, and the report names the file
or target and what it reaches.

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

LAYER_LINE = "9. `dictation/`: `transcription/`, `hotkeys/`, `support/`, `polish/`"

# name, {file: (how, text)}, a link to add to the graph (target, library) or None,
# what the report must say, what it must not say. "prepend" puts the text before the
# file's own; "replace" swaps the first text for the second.
CASES = [
    ("a library's upward include",
     {"audio/wav.cpp": ("prepend", '#include "storage/db.h"\n')}, None,
     ["audio/wav.cpp: includes storage/db.h of storage/, which audio/ may not use in the layer order",
      "audio/wav.cpp: includes storage/db.h of murmel_storage, which murmel_audio does not link"], []),
    # The test program links the upper library, so only the layer order can tell.
    ("a test's upward include, linked",
     {"hotkeys/service/hotkey_service_test.cpp": ("prepend", '#include "app/app_state.h"\n')},
     ("murmel_hotkey_service_tests", "murmel_app"),
     ["hotkeys/service/hotkey_service_test.cpp: includes app/app_state.h of app/, "
      "which hotkeys/service/ may not use in the layer order",
      "murmel_hotkey_service_tests (hotkeys/service/): links murmel_app of app/, "
      "which hotkeys/service/ may not use in the layer order"],
     ["does not link"]),
    ("a test-only upward link",
     {}, ("murmel_dictation_tests", "murmel_app"),
     ["murmel_dictation_tests (dictation/): links murmel_app of app/, which dictation/ may not use in the layer order"],
     []),
    # Every module's tests may use the shared test helpers; a library never links them.
    ("a library's source including the test helpers",
     {"audio/wav.cpp": ("prepend", '#include "tests/testkit/testkit.h"\n')}, None,
     ["audio/wav.cpp: includes tests/testkit/testkit.h of murmel_testkit, which murmel_audio does not link"], []),
    ("a README without the layer list",
     {"README.md": ("replace", "## Layout\n", "## Folders\n")}, None,
     ["README.md: no numbered layer list under \"## Layout\""], []),
    ("a layer that uses one above it",
     {"README.md": ("replace", LAYER_LINE, LAYER_LINE + ", `meetings/`")}, None,
     ["dictation/ uses meetings/, which does not come before it"], []),
    ("a layer naming a folder the list does not have",
     {"README.md": ("replace", LAYER_LINE, LAYER_LINE + ", `speech/`")}, None,
     ["dictation/ uses speech/, which no line of the list names"], []),
]


def copy_sources(source, scratch):
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d not in SKIP and not os.path.islink(os.path.join(folder, d))]
        rel = os.path.relpath(folder, source)
        for name in files:
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")) or (rel == "." and name == "README.md"):
                os.makedirs(os.path.join(scratch, rel), exist_ok=True)
                shutil.copy2(os.path.join(folder, name), os.path.join(scratch, rel, name))


def graph_with_link(links, out, target, library):
    with open(links, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        parts = line.split("\t")
        if parts[0] == "target" and parts[1] == target:
            parts[4] = ";".join(x for x in (parts[4], library) if x)
            lines[i] = "\t".join(parts)
            break
    else:
        sys.exit(f"{links}: no target {target}")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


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
        tree = os.path.join(scratch, "tree")
        copy_sources(args.source, tree)
        code, out = check(args.links, tree)
        if code != 0:
            failures.append(f"the unchanged copy should pass, got {code}:\n{out}")
        for name, edits, link, wanted, unwanted in CASES:
            originals = {}
            for rel, (how, *text) in edits.items():
                path = os.path.join(tree, rel)
                with open(path, encoding="utf-8") as f:
                    originals[path] = f.read()
                if how == "prepend":
                    changed = text[0] + originals[path]
                else:
                    if text[0] not in originals[path]:
                        sys.exit(f"{rel}: {text[0]!r} is not there to replace")
                    changed = originals[path].replace(text[0], text[1], 1)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(changed)
            graph = args.links
            if link:
                graph = os.path.join(scratch, "module_links.txt")
                graph_with_link(args.links, graph, *link)
            code, out = check(graph, tree)
            if code != 1:
                failures.append(f"{name}: the check should fail, got {code}:\n{out}")
            for w in wanted:
                if w not in out:
                    failures.append(f"{name}: the report should say\n  {w}\ngot:\n{out}")
            for u in unwanted:
                if u in out:
                    failures.append(f"{name}: the report should not say {u!r}, got:\n{out}")
            for path, text in originals.items():
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
    for f in failures:
        print(f)
    if not failures:
        print(f"the check passes the tree and fails on each of {len(CASES)} planted faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
