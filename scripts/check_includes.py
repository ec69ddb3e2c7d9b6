#!/usr/bin/env python3
"""Fails when a file includes a header of a library its own library does not link.

The build writes module_links.txt (cmake/link_graph.cmake): every target with its
sources, its links and its public links. A header belongs to the library that compiles
the .cpp beside it; a header without one belongs to the library that compiles most
sources of its folder (or the nearest folder above that has any); a program that
compiles that .cpp itself owns the header too. Every compiled source
is followed through the project headers it includes, directly or through other headers,
and each header reached must belong to its target, to a library the target links, or to
one those link publicly.

Usage: check_includes.py --links BUILD/module_links.txt [--source TREE]
--source checks another copy of the tree against the same graph.
"""
import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SKIP_DIRS = {"third_party", "build", "node_modules", ".git"}
TEST_NAME = re.compile(r"_test\.cpp$")


def read_graph(path):
    root = None
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "root":
                root = parts[1]
            elif parts[0] == "target":
                name, kind, sources, links, public = parts[1:6]
                split = lambda v: [x for x in v.split(";") if x]
                targets[name] = {"type": kind, "sources": split(sources), "links": split(links),
                                 "public": split(public)}
    if root is None:
        sys.exit(f"{path}: no source root recorded")
    return root, targets


def link_names(items):
    """Target names among link items: $<LINK_ONLY:x> is private, other expressions are read for names."""
    names = []
    for item in items:
        if item.startswith("$<LINK_ONLY:"):
            continue
        names.extend(re.findall(r"[A-Za-z0-9_.+:-]+", re.sub(r"\$<[A-Z_]+:", " ", item)))
    return names


def allowed_sets(targets):
    public = {t: [n for n in link_names(v["public"]) if n in targets] for t, v in targets.items()}
    allowed = {}
    for t, v in targets.items():
        seen = {t}
        stack = [n for n in link_names(v["links"]) + link_names(v["public"]) if n in targets]
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            seen.add(n)
            stack.extend(public[n])
        allowed[t] = seen
    return allowed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", required=True)
    ap.add_argument("--source")
    args = ap.parse_args()
    built_root, targets = read_graph(args.links)
    root = os.path.realpath(args.source or built_root)
    built_root = os.path.realpath(built_root)

    def relative(path):
        path = os.path.realpath(path)
        if path == built_root or not path.startswith(built_root + os.sep):
            return None
        rel = os.path.relpath(path, built_root)
        return None if rel.split(os.sep)[0] in SKIP_DIRS else rel

    compiled = collections.defaultdict(set)  # source -> targets compiling it
    for t, v in targets.items():
        for s in v["sources"]:
            rel = relative(s)
            if rel and rel.endswith((".cpp", ".cc", ".c")):
                compiled[rel].add(t)
    libraries = {t for t, v in targets.items() if v["type"] != "EXECUTABLE"}

    # The libraries that compile the most (non-test) sources in each folder.
    by_folder = collections.defaultdict(collections.Counter)
    for src, owners in compiled.items():
        if TEST_NAME.search(src):
            continue
        for t in owners & libraries:
            by_folder[os.path.dirname(src)][t] += 1

    def folder_owner(folder):
        while True:
            counts = by_folder.get(folder)
            if counts:
                top = max(counts.values())
                return {t for t, c in counts.items() if c == top}
            if not folder:
                return set()
            folder = os.path.dirname(folder)

    owner_cache = {}

    def owners(header):
        if header not in owner_cache:
            stem = os.path.splitext(header)[0]
            beside = set()
            for ext in (".cpp", ".cc", ".c"):
                beside |= compiled.get(stem + ext, set())
            owner_cache[header] = beside or folder_owner(os.path.dirname(header))
        return owner_cache[header]

    include_cache = {}

    def includes(rel):
        if rel not in include_cache:
            found = []
            try:
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            for name in INCLUDE.findall(text):
                for base in (os.path.dirname(rel), ""):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if candidate.split(os.sep)[0] in SKIP_DIRS or candidate.startswith(".."):
                        continue
                    if os.path.isfile(os.path.join(root, candidate)):
                        found.append(candidate)
                        break
            include_cache[rel] = found
        return include_cache[rel]

    allowed = allowed_sets(targets)
    problems = {}
    for src in sorted(compiled):
        if not os.path.isfile(os.path.join(root, src)):
            continue
        # Every header the source reaches, with the file that includes it.
        reached = {}
        stack = [src]
        while stack:
            f = stack.pop()
            for h in includes(f):
                if h not in reached and h != src:
                    reached[h] = f
                    stack.append(h)
        for t in sorted(compiled[src]):
            for h, via in reached.items():
                own = owners(h)
                # Only the include that leaves what the target links: the headers a
                # foreign header includes in turn are its own module's business.
                if via != src and owners(via) and not (owners(via) & allowed[t]):
                    continue
                if own and not (own & allowed[t]):
                    key = (via, h)
                    if key not in problems:
                        problems[key] = (t, src, own)
    for (via, h), (t, src, own) in sorted(problems.items()):
        where = "" if via == src else f" (reached from {src})"
        print(f"{via}: includes {h} of {', '.join(sorted(own))}, which {t} does not link{where}")
    if problems:
        print(f"{len(problems)} include(s) run against the link graph")
        return 1
    print(f"includes follow the link graph ({len(compiled)} sources)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
