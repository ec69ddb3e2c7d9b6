#!/usr/bin/env python3
"""Fails when a file of a module opens a top-level namespace other than its module's.

Each module's code lives in the namespace of its name (units nest inside it: audio's
recorder is audio::record). A block that only forward-declares another module's types
(`namespace storage::db { class Database; }`) names them without adding to them and is
allowed; anonymous namespaces and extern "C" blocks are too.

Usage: check_namespaces.py [--source TREE]
"""
import argparse
import os
import re
import sys

# Folder -> the one top-level namespace its code may open. tools/ holds one-off programs.
MODULES = {
    "base": "base", "platform": "platform", "storage": "storage", "models": "models",
    "updater": "updater", "audio": "audio", "transcription": "transcription",
    "permissions": "permissions", "hotkeys": "hotkeys", "support": "support",
    "polish": "polish", "dictation": "dictation", "delivery": "delivery", "ui": "ui",
    "meetings": "meetings", "meeting_notes": "meeting_notes", "app": "app",
    "engine": "transcribe", "tests": "testkit", "bench": "bench",
}
SKIP_DIRS = {"third_party", "build", "node_modules", ".git", "dist"}

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\ ]{0,16})\(.*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])+')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<colons>::)
  | (?P<punct>[{};=:])
""", re.S | re.M | re.X)

DECL = r"(?:(?:class|struct|union)\s+\w+|enum(?:\s+(?:class|struct))?\s+\w+(?:\s*:\s*[\w:\s]+)?)\s*;"
FORWARD = re.compile(rf"^(?:\s*{DECL}|\s*namespace\s+[\w:]+\s*\{{(?:\s*{DECL})*\s*\}})+\s*$")


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("str", "raw"):
            yield ("str", "", m.start())
        elif kind not in ("comment", "chr", "pp"):
            yield (kind, m.group(), m.start())


def top_level_blocks(text):
    """(name, line, body) of each named namespace block at file level."""
    toks = list(tokens(text))
    depth = 0     # open braces other than extern "C" ones
    opened = []   # per open brace: True for extern "C"
    found = []
    i = 0
    while i < len(toks):
        kind, t, pos = toks[i]
        if t == "namespace" and depth == 0:
            j, parts = i + 1, []
            while j < len(toks) and toks[j][0] in ("word", "colons"):
                if toks[j][1] != "inline":
                    parts.append(toks[j][1])
                j += 1
            if j < len(toks) and toks[j][1] == "{":
                level, k = 0, j
                while k < len(toks):
                    if toks[k][1] == "{":
                        level += 1
                    elif toks[k][1] == "}":
                        level -= 1
                        if level == 0:
                            break
                    k += 1
                end = toks[k][2] if k < len(toks) else len(text)
                if parts:
                    found.append(("".join(parts), text.count("\n", 0, pos) + 1, text[toks[j][2] + 1:end]))
                i = k + 1
                continue
        if t == "extern" and i + 2 < len(toks) and toks[i + 1][0] == "str" and toks[i + 2][1] == "{":
            opened.append(True)
            i += 3
            continue
        if t == "{":
            opened.append(False)
            depth += 1
        elif t == "}" and opened and not opened.pop():
            depth -= 1
        i += 1
    return found


def strip_comments(body):
    return re.sub(r"//[^\n]*|/\*.*?\*/|^[ \t]*#[^\n]*", "", body, flags=re.S | re.M)


def check_file(path, module_ns):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [(line, name.split("::")[0]) for name, line, body in top_level_blocks(text)
            if name.split("::")[0] != module_ns and not FORWARD.match(strip_comments(body))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    root = os.path.realpath(args.source)
    problems = []
    count = 0
    for folder in sorted(MODULES):
        for here, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not os.path.islink(os.path.join(here, d)))
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                count += 1
                path = os.path.join(here, name)
                for line, top in check_file(path, MODULES[folder]):
                    rel = os.path.relpath(path, root)
                    problems.append(f"{rel}:{line}: opens namespace {top}, but {folder}/ keeps its code in {MODULES[folder]}::")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} block(s) outside their module's namespace")
        return 1
    print(f"each module keeps its code in its own namespace ({count} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
