#!/usr/bin/env python3
"""The layer rule of src/: a folder includes only folders below it in LAYERS, and only
platform/ and shell/ include an OS header. `--graph` prints the folder graph instead."""
import os
import re
import sys
from collections import defaultdict

# Lowest first.
LAYERS = ["base", "platform", "log", "rt", "data", "net", "archive", "release", "store", "install",
          "games", "upkeep", "servers", "command", "maintenance", "commands", "app", "shell"]
# The entry point stands above everything.
TOP = "main.cpp"

# Headers that reach the operating system or the window system rather than the C or C++ library.
OS_HEADER = re.compile(
    r"^(unistd|fcntl|dirent|poll|pwd|grp|spawn|signal|termios|dlfcn|ifaddrs|netdb|syslog|"
    r"sys/.*|linux/.*|netinet/.*|arpa/.*|net/.*|gtk/.*|gdk/.*|glib.*|gio/.*|webkit2/.*|"
    r"jsc/.*|libsoup/.*|X11/.*)\.h$")
OS_LAYERS = {"platform", "shell"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def layer_of(rel):
    return rel.split("/", 1)[0] if "/" in rel else TOP


def scan(src):
    edges = defaultdict(set)
    faults = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    rank[TOP] = len(LAYERS)
    for dirpath, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            here = layer_of(rel)
            if here not in rank:
                faults.append(f"{rel}: folder '{here}' is not in the layer list of scripts/check_layers.py")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                kind, target = m.group(1), m.group(2)
                line = text.count("\n", 0, m.start()) + 1
                if kind == '"':
                    there = layer_of(target)
                    if there == TOP or there not in rank:
                        continue
                    if there != here:
                        edges[here].add(there)
                    if rank[there] > rank[here]:
                        faults.append(f"{rel}:{line}: '{here}' includes \"{target}\" from '{there}', a higher layer")
                elif OS_HEADER.match(target) and here not in OS_LAYERS:
                    faults.append(f"{rel}:{line}: <{target}> is an OS header; OS calls belong in platform/ or shell/")
    return edges, faults


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    edges, faults = scan(root)
    if "--graph" in sys.argv[1:]:
        for name in LAYERS + [TOP]:
            if name in edges or os.path.isdir(os.path.join(root, name)):
                print(f"{name} -> {' '.join(sorted(edges.get(name, ()), key=LAYERS.index)) or '(nothing)'}")
        return 0
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
