#!/usr/bin/env python3
"""Fails when a file includes, or a target links, against the modules' layer order, or
when a file includes a header of a library its own library does not link.

The layer order is the numbered list under "## Layout" in the README, read bottom up:
each line names modules (folders, in backticks), each followed by a colon and the
modules it may use, which may be only modules of earlier lines ("everything" for all of
them); groups on one line are split by semicolons, and a group may also use the groups
before it on its line. A module may use what it names and,
in turn, what those may use. A file belongs to the module of the longest folder of the
list that holds it, whether it is a library's source, a header, a test or a fake: a
module's tests stand where its library stands. Every module's tests may also use the
shared test helpers in tests/testkit/ (which libraries never link, as the link check
below shows). Each target of the build, a library or a test program, may link only
libraries of modules its own module may use, and compile only their sources.

The build writes module_links.txt (cmake/link_graph.cmake): every target with its
sources, its links, its public links and its folder. A header belongs to the library
that compiles the .cpp beside it; a header without one belongs to the library that
compiles most sources of its folder (or the nearest folder above that has any); a
program that compiles that .cpp itself owns the header too. Every compiled source is
followed through the project headers it includes, directly or through other headers,
and each header reached must belong to its target, to a library the target links, or to
one those link publicly.

Usage: check_includes.py --links BUILD/module_links.txt [--source TREE] [--readme FILE]
--source checks another copy of the tree against the same graph; --readme reads the
layer order from another file than the tree's README.md.
"""
import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SKIP_DIRS = {"third_party", "build", "node_modules", ".git"}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
TEST_NAME = re.compile(r"_test\.cpp$")
TESTKIT = "tests/testkit"
ROW = re.compile(r"^(\d+)\.\s+(.*)$")
NAME = re.compile(r"`([^`]+)`")


class LayerError(Exception):
    pass


def read_layers(readme):
    """The layer order: {module: set of modules it names}, and each module's line."""
    try:
        with open(readme, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise LayerError(f"{readme}: cannot be read ({e.strerror})")
    in_layout = False
    rows = []  # (line number in the file, its text)
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_layout = line.strip() == "## Layout"
            continue
        if in_layout:
            m = ROW.match(line.strip())
            if m:
                rows.append((number, m.group(2)))
    if not rows:
        raise LayerError(f"{readme}: no numbered layer list under \"## Layout\"")
    uses = {}
    everything = set()
    level = {}
    position = 0  # groups in reading order: a group may use only those before it
    for number, text in rows:
        for group in text.split(";"):
            position += 1
            head, colon, tail = group.partition(":")
            modules = [n.rstrip("/") for n in NAME.findall(head)]
            if not modules:
                raise LayerError(f"{readme}:{number}: a group names no module in backticks: {group.strip()!r}")
            named = [n.rstrip("/") for n in NAME.findall(tail)] if colon else []
            for mod in modules:
                if mod in level:
                    raise LayerError(f"{readme}:{number}: {mod}/ is already on line {level[mod][1]}")
                level[mod] = (position, number)
                uses[mod] = set(named)
                if colon and re.search(r"\beverything\b", tail):
                    everything.add(mod)
    for mod, names in uses.items():
        for n in sorted(names):
            if n not in level:
                raise LayerError(f"{readme}:{level[mod][1]}: {mod}/ uses {n}/, which no line of the list names")
            if level[n][0] >= level[mod][0]:
                raise LayerError(f"{readme}:{level[mod][1]}: {mod}/ uses {n}/, which does not come before it")
    for mod in everything:
        uses[mod] = {n for n in level if level[n][0] < level[mod][0]}
    allowed = {}
    for mod in uses:
        seen, stack = set(), list(uses[mod])
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                stack.extend(uses[n])
        allowed[mod] = seen
    return allowed


def module_of(rel, modules):
    """The module of a path relative to the tree: the longest listed folder holding it."""
    best = None
    for mod in modules:
        if (rel == mod or rel.startswith(mod + "/")) and (best is None or len(mod) > len(best)):
            best = mod
    return best


def may_use(allowed, mod, other):
    return other == mod or other == TESTKIT or other in allowed.get(mod, set())


def read_graph(path):
    root = None
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "root":
                root = parts[1]
            elif parts[0] == "target":
                name, kind, sources, links, public, folder = (parts[1:7] + [""])[:6]
                split = lambda v: [x for x in v.split(";") if x]
                targets[name] = {"type": kind, "sources": split(sources), "links": split(links),
                                 "public": split(public), "folder": folder}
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


class Tree:
    """The project's files as the checks see them: paths relative to the built tree,
    read from the tree being checked (which may be another copy)."""

    def __init__(self, root, built_root):
        self.root = os.path.realpath(root)
        self.built_root = os.path.realpath(built_root)
        self.cache = {}

    def relative(self, path):
        path = os.path.realpath(path)
        if path == self.built_root or not path.startswith(self.built_root + os.sep):
            return None
        rel = os.path.relpath(path, self.built_root)
        return None if rel.split(os.sep)[0] in SKIP_DIRS else rel

    def files(self):
        for folder, dirs, names in os.walk(self.root):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith(".")
                             and not os.path.islink(os.path.join(folder, d)))
            for name in sorted(names):
                if name.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(folder, name), self.root)

    def includes(self, rel):
        """The project files `rel` includes, as paths relative to the tree."""
        if rel not in self.cache:
            found = []
            try:
                with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            for name in INCLUDE.findall(text):
                for base in (os.path.dirname(rel), ""):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if candidate.split(os.sep)[0] in SKIP_DIRS or candidate.startswith(".."):
                        continue
                    if os.path.isfile(os.path.join(self.root, candidate)):
                        found.append(candidate)
                        break
            self.cache[rel] = found
        return self.cache[rel]


def check_layers(tree, targets, allowed):
    """Every file's includes and every target's links and sources against the layer order."""
    problems = []
    modules = list(allowed)
    for rel in tree.files():
        mod = module_of(rel, modules)
        if mod is None:
            problems.append(f"{rel}: lies in no module of the layer order")
            continue
        for h in tree.includes(rel):
            other = module_of(h, modules)
            if other is not None and not may_use(allowed, mod, other):
                problems.append(f"{rel}: includes {h} of {other}/, which {mod}/ may not use in the layer order")

    def source_module(path):
        rel = tree.relative(path)
        return module_of(rel, modules) if rel else None

    target_module = {}
    for t, v in targets.items():
        found = {source_module(s) for s in v["sources"]} - {None}
        target_module[t] = found.pop() if len(found) == 1 else source_module(v["folder"]) if v["folder"] else None
    for t, v in sorted(targets.items()):
        mod = target_module[t]
        if mod is None:
            continue
        for n in sorted(set(link_names(v["links"]) + link_names(v["public"]))):
            other = target_module.get(n)
            if other is not None and not may_use(allowed, mod, other):
                problems.append(f"{t} ({mod}/): links {n} of {other}/, which {mod}/ may not use in the layer order")
        for s in v["sources"]:
            other = source_module(s)
            if other is not None and not may_use(allowed, mod, other):
                problems.append(f"{t} ({mod}/): compiles {tree.relative(s)} of {other}/, "
                                f"which {mod}/ may not use in the layer order")
    return problems


def check_links(tree, targets):
    """Every compiled source's includes against what its target links."""
    compiled = collections.defaultdict(set)  # source -> targets compiling it
    for t, v in targets.items():
        for s in v["sources"]:
            rel = tree.relative(s)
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

    allowed = allowed_sets(targets)
    problems = {}
    for src in sorted(compiled):
        if not os.path.isfile(os.path.join(tree.root, src)):
            continue
        # Every header the source reaches, with the file that includes it.
        reached = {}
        stack = [src]
        while stack:
            f = stack.pop()
            for h in tree.includes(f):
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
    lines = []
    for (via, h), (t, src, own) in sorted(problems.items()):
        where = "" if via == src else f" (reached from {src})"
        lines.append(f"{via}: includes {h} of {', '.join(sorted(own))}, which {t} does not link{where}")
    return lines, len(compiled)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", required=True)
    ap.add_argument("--source")
    ap.add_argument("--readme")
    args = ap.parse_args()
    built_root, targets = read_graph(args.links)
    tree = Tree(args.source or built_root, built_root)
    readme = args.readme or os.path.join(tree.root, "README.md")
    try:
        layers = read_layers(readme)
    except LayerError as e:
        print(f"the layer order cannot be read: {e}")
        return 1
    layer_problems = check_layers(tree, targets, layers)
    link_problems, sources = check_links(tree, targets)
    for p in layer_problems + link_problems:
        print(p)
    if layer_problems:
        print(f"{len(layer_problems)} include(s) or link(s) run against the layer order in {readme}")
    if link_problems:
        print(f"{len(link_problems)} include(s) run against the link graph")
    if layer_problems or link_problems:
        return 1
    print(f"includes and links follow the layer order ({len(layers)} modules) and the link graph ({sources} sources)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
