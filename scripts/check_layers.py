#!/usr/bin/env python3
"""The layer rule of src/: a folder includes only folders below it in LAYERS, and only
platform/ and shell/ include an OS header. `--graph` prints the folder graph instead.

A project header is named from src/ ("install/record.hpp"), in either bracket form; a
relative name ("../install/record.hpp") is refused, so no include is read past the rule.
A bracketed header outside the project is one of the C or C++ library's, one of the
libraries' in LIBRARY_HEADER, or an OS header: what is none of these counts as the OS's."""
import os
import re
import sys
from collections import defaultdict

# Lowest first.
LAYERS = ["base", "platform", "log", "rt", "data", "net", "archive", "release", "store", "install",
          "games", "upkeep", "servers", "command", "maintenance", "commands", "app", "shell"]
# The entry point stands above everything.
TOP = "main.cpp"

OS_LAYERS = {"platform", "shell"}

# The C library's own headers; POSIX's (pthread.h, sched.h, ...) are not among them.
C_HEADER = {"assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "locale.h",
            "math.h", "setjmp.h", "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h",
            "stdlib.h", "string.h", "time.h", "uchar.h", "wchar.h", "wctype.h"}
# The libraries of the design's dependency table; the window system's count as the OS's.
LIBRARY_HEADER = re.compile(
    r"^(fmt/.*|nlohmann/.*|curl/.*|openssl/.*|brotli/.*|isa-l/.*|"
    r"zlib\.h|lzma\.h|zip\.h|unzip\.h|archive\.h|archive_entry\.h|httplib\.h)$")
# A C++ library header has no extension.
CXX_HEADER = re.compile(r"^[a-z_]+$")

# Calls that belong to a layer of their own, as a source checker bans functions: the pattern,
# the layers allowed it, and what to use instead. std::filesystem's path type is everyone's;
# its operations touch the file system, so they are platform/'s.
FS_OPERATION = (r"remove_all|remove|create_directories|create_directory|directory_iterator|"
                r"recursive_directory_iterator|rename|status|symlink_status|exists|weakly_canonical|canonical|"
                r"permissions|last_write_time|is_directory|is_regular_file|is_symlink|temp_directory_path|"
                r"file_size|copy_file|copy|create_hard_link|create_symlink|create_directory_symlink|"
                r"hard_link_count|read_symlink|space|current_path|resize_file|equivalent")
BANNED = [
    (re.compile(r"\bstd::(thread|jthread|async)\b"), {"platform", "rt", "log", "shell"},
     "threads are started by rt/ (the worker group, rt::Threads, spawn, the blocking pool)"),
    (re.compile(r"\b(?:std::filesystem|fs)::(?:" + FS_OPERATION + r")\b"), {"platform", "shell"},
     "file system operations are platform/'s (platform/paths.hpp, files.hpp, fd.hpp)"),
]
# Comments and string literals, blanked before calls are looked for.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)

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
                shown = f'"{target}"' if kind == '"' else f"<{target}>"
                first = target.split("/", 1)[0]
                if first in (".", "..") or "/../" in target or "/./" in target:
                    faults.append(f"{rel}:{line}: {shown} is a relative name; name a project header from src/")
                    continue
                if "/" in target and first in rank and first != TOP:
                    if first != here:
                        edges[here].add(first)
                    if rank[first] > rank[here]:
                        faults.append(f"{rel}:{line}: '{here}' includes {shown} from '{first}', a higher layer")
                    continue
                if kind == '"':
                    faults.append(f"{rel}:{line}: {shown} is not named from src/ by a layer's folder")
                    continue
                if CXX_HEADER.match(target) or target in C_HEADER or LIBRARY_HEADER.match(target):
                    continue
                if here not in OS_LAYERS:
                    faults.append(f"{rel}:{line}: {shown} is an OS header; OS calls belong in platform/ or shell/")
            code = NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
            for pattern, allowed, instead in BANNED:
                if here in allowed:
                    continue
                for m in pattern.finditer(code):
                    line = code.count("\n", 0, m.start()) + 1
                    faults.append(f"{rel}:{line}: {m.group(0)} outside {'/, '.join(sorted(allowed))}/: {instead}")
    return edges, faults


def main():
    args = sys.argv[1:]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if "--root" in args:
        root = args[args.index("--root") + 1]
    edges, faults = scan(root)
    if "--graph" in args:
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
