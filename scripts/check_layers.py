#!/usr/bin/env python3
"""The layer rule of src/: a folder includes only folders below it in LAYERS, and only
platform/ and shell/ include an OS header. `--graph` prints the folder graph instead.

A project header is named from src/ ("install/record.hpp"), in either bracket form; a
relative name ("../install/record.hpp") is refused, so no include is read past the rule.
A bracketed header outside the project is one of the C or C++ library's, one of the
libraries' in LIBRARY_HEADER, or an OS header: what is none of these counts as the OS's.
Threads (<thread>, std::thread, std::jthread, std::async) belong to rt/ (and platform/, log/,
shell/), file system operations (<fstream>, the stream types, std::rename, std::remove(path),
std::filesystem's operations and directory_entry) to platform/ and shell/, whatever aliases,
using-directives or using-declarations name them. A line ending in
`// layer-check: allow <why>` passes; every such exception is counted and printed."""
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

# What belongs to a layer of their own, judged by what a file includes and names rather than
# by how it is spelled: a name is resolved through namespace aliases (`namespace stdfs =
# std::filesystem;`), type aliases (`using Thread = std::thread;`) and using-directives
# before it is judged. std::filesystem's path type is everyone's; its operations touch the
# file system, so they are platform/'s.
THREAD_LAYERS = {"platform", "rt", "log", "shell"}
FS_LAYERS = {"platform", "shell"}
THREAD_INSTEAD = "threads are started by rt/ (the worker group, rt::Threads, spawn, the blocking pool)"
FS_INSTEAD = "file system operations are platform/'s (platform/paths.hpp, files.hpp, fd.hpp)"
# Headers whose only use is what their layer owns.
OWNED_HEADER = {"thread": (THREAD_LAYERS, THREAD_INSTEAD), "fstream": (FS_LAYERS, FS_INSTEAD)}
FS_OPERATION = {
    "remove_all", "remove", "create_directories", "create_directory", "directory_iterator",
    "recursive_directory_iterator", "directory_entry", "rename", "status", "symlink_status", "exists",
    "weakly_canonical", "canonical", "permissions", "last_write_time", "is_directory", "is_regular_file",
    "is_symlink", "temp_directory_path", "file_size", "copy_file", "copy", "create_hard_link",
    "create_symlink", "create_directory_symlink", "hard_link_count", "read_symlink", "space",
    "current_path", "resize_file", "equivalent"}
STD_OWNED = {name: (THREAD_LAYERS, THREAD_INSTEAD) for name in ("thread", "jthread", "async")}
STD_OWNED.update({name: (FS_LAYERS, FS_INSTEAD) for name in (
    "fstream", "ifstream", "ofstream", "basic_fstream", "basic_ifstream", "basic_ofstream", "filebuf",
    "basic_filebuf", "rename")})
# <cstdio>'s remove(path) beside <algorithm>'s remove(first, last, value): told apart by the
# number of arguments.
ONE_ARGUMENT_FS = {"remove"}
# The project's own name for std::filesystem, declared in most files.
DEFAULT_NS_ALIAS = {"fs": "std::filesystem"}
# `// layer-check: allow <why>` at the end of a line lets that line pass; each is counted and
# printed on every run.
MARK = re.compile(r"//\s*layer-check:\s*allow\b[ \t:]*(.*)$")

# Comments and string literals, blanked before names are looked for.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)
QUALIFIED = re.compile(r"(?<![\w:.>])(?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*")
NS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*((?:::\s*)?\w+(?:\s*::\s*\w+)*)\s*;")
USING_DIRECTIVE = re.compile(r"\busing\s+namespace\s+((?:::\s*)?\w+(?:\s*::\s*\w+)*)\s*;")
TYPE_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?((?:::\s*)?\w+(?:\s*::\s*\w+)*)"
                        r"|\btypedef\s+((?:::\s*)?\w+(?:\s*::\s*\w+)*)\s+(\w+)\s*;")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def parts_of(name):
    return [p for p in re.split(r"\s*::\s*", name.strip()) if p]


def canonical(parts, ns_alias):
    """The name with namespace aliases replaced, first part first, as a list of parts."""
    seen = set()
    while parts and parts[0] in ns_alias and parts[0] not in seen:
        seen.add(parts[0])
        parts = parts_of(ns_alias[parts[0]]) + parts[1:]
    return parts


def owner_of(parts, argument_count=None):
    """(allowed layers, instead) when the canonical name belongs to a layer, else None."""
    if len(parts) == 2 and parts[0] == "std" and parts[1] in STD_OWNED:
        return STD_OWNED[parts[1]]
    if len(parts) == 3 and parts[:2] == ["std", "filesystem"] and parts[2] in FS_OPERATION:
        return FS_LAYERS, FS_INSTEAD
    if len(parts) == 2 and parts[0] == "std" and parts[1] in ONE_ARGUMENT_FS and argument_count == 1:
        return FS_LAYERS, FS_INSTEAD
    return None


def argument_count(code, at):
    """Top-level arguments of a call whose name ends at `at`, or None when no call follows."""
    m = re.compile(r"\s*\(").match(code, at)
    if not m:
        return None
    depth, count, empty, i = 1, 1, True, m.end()
    while i < len(code) and depth:
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 1:
            count += 1
        if depth and not c.isspace():
            empty = False
        i += 1
    return 0 if empty else count


def blank(text):
    return NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def collect_aliases(sources):
    """Namespace and type aliases declared anywhere under src/: a header's alias reaches every
    file that includes it."""
    ns_alias = dict(DEFAULT_NS_ALIAS)
    raw_types = []
    for code in sources:
        for m in NS_ALIAS.finditer(code):
            ns_alias[m.group(1)] = m.group(2)
        for m in TYPE_ALIAS.finditer(code):
            name, target = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
            raw_types.append((name, target))
    type_alias = {}
    for name, target in raw_types:
        parts = canonical(parts_of(target), ns_alias)
        owner = owner_of(parts)
        if owner:
            type_alias[name] = ("::".join(parts), owner)
    return ns_alias, type_alias


def owned_names(code, here, ns_alias, type_alias):
    """(offset, shown, allowed, instead) of each name in `code` that belongs to another layer."""
    found = []
    for m in USING_DIRECTIVE.finditer(code):
        target = canonical(parts_of(m.group(1)), ns_alias)
        if target == ["std"]:
            allowed, what = THREAD_LAYERS & FS_LAYERS, "std"
        elif target == ["std", "filesystem"]:
            allowed, what = FS_LAYERS, "std::filesystem"
        else:
            continue
        if here not in allowed:
            found.append((m.start(), f"using namespace {m.group(1)} (hides {what}'s names from this check)",
                          allowed, "name what you use with its namespace"))
    unqualified = {}
    for m in USING_DIRECTIVE.finditer(code):
        target = canonical(parts_of(m.group(1)), ns_alias)
        if target in (["std"], ["std", "filesystem"]):
            unqualified.setdefault("::".join(target), True)
    for m in QUALIFIED.finditer(code):
        parts = parts_of(m.group(0))
        if not parts:
            continue
        resolved = canonical(parts, ns_alias)
        if m.group(0).lstrip().startswith("::") and len(resolved) == 1:
            resolved = ["std"] + resolved  # ::rename is the C library's, as std::rename
        elif resolved[0] != "std" and len(resolved) == 1:
            name = resolved[0]
            if name in type_alias:
                target, owner = type_alias[name]
                found.append((m.start(), f"{name} (an alias of {target})", *owner))
                continue
            # A using-directive makes a bare name one of the namespace's.
            for ns in unqualified:
                candidate = parts_of(ns) + resolved
                owner = owner_of(candidate, argument_count(code, m.end()))
                if owner and not re.compile(r"[.>]\s*$").search(code[:m.start()]):
                    found.append((m.start(), f"{name} (std via a using-directive)", *owner))
                    break
            continue
        if resolved[-1] in type_alias and len(resolved) > 1 and resolved[0] != "std":
            target, owner = type_alias[resolved[-1]]
            found.append((m.start(), f"{m.group(0)} (an alias of {target})", *owner))
            continue
        owner = owner_of(resolved, argument_count(code, m.end()))
        if owner:
            shown = re.sub(r"\s+", "", m.group(0))
            note = "" if parts_of(shown) == resolved else f" ({'::'.join(resolved)})"
            found.append((m.start(), shown, owner[0], owner[1] + note))
    return [f for f in found if here not in f[2]]


def layer_of(rel):
    return rel.split("/", 1)[0] if "/" in rel else TOP


def scan(src):
    """(folder graph, faults, exceptions): each exception is a marked line that would fault."""
    edges = defaultdict(set)
    faults = []
    exceptions = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    rank[TOP] = len(LAYERS)
    files = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            files.append((rel, text, blank(text)))
    ns_alias, type_alias = collect_aliases(code for _, _, code in files)
    for rel, text, code in sorted(files):
        here = layer_of(rel)
        if here not in rank:
            faults.append(f"{rel}: folder '{here}' is not in the layer list of scripts/check_layers.py")
            continue
        lines = text.split("\n")
        found = []  # (line, message)
        for m in INCLUDE.finditer(text):
            kind, target = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            shown = f'"{target}"' if kind == '"' else f"<{target}>"
            first = target.split("/", 1)[0]
            if first in (".", "..") or "/../" in target or "/./" in target:
                found.append((line, f"{shown} is a relative name; name a project header from src/"))
                continue
            if "/" in target and first in rank and first != TOP:
                if first != here:
                    edges[here].add(first)
                if rank[first] > rank[here]:
                    found.append((line, f"'{here}' includes {shown} from '{first}', a higher layer"))
                continue
            if kind == '"':
                found.append((line, f"{shown} is not named from src/ by a layer's folder"))
                continue
            if kind == "<" and target in OWNED_HEADER and here not in OWNED_HEADER[target][0]:
                allowed, instead = OWNED_HEADER[target]
                found.append((line, f"{shown} included outside {'/, '.join(sorted(allowed))}/: {instead}"))
                continue
            if CXX_HEADER.match(target) or target in C_HEADER or LIBRARY_HEADER.match(target):
                continue
            if here not in OS_LAYERS:
                found.append((line, f"{shown} is an OS header; OS calls belong in platform/ or shell/"))
        for at, shown, allowed, instead in owned_names(code, here, ns_alias, type_alias):
            line = code.count("\n", 0, at) + 1
            found.append((line, f"{shown} outside {'/, '.join(sorted(allowed))}/: {instead}"))
        for line, message in sorted(found):
            mark = MARK.search(lines[line - 1])
            if not mark:
                faults.append(f"{rel}:{line}: {message}")
            elif not mark.group(1).strip():
                faults.append(f"{rel}:{line}: a layer-check exception names no reason: {message}")
            else:
                exceptions.append(f"{rel}:{line}: {message} (allowed: {mark.group(1).strip()})")
    return edges, faults, exceptions


def main():
    args = sys.argv[1:]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if "--root" in args:
        root = args[args.index("--root") + 1]
    edges, faults, exceptions = scan(root)
    if "--graph" in args:
        for name in LAYERS + [TOP]:
            if name in edges or os.path.isdir(os.path.join(root, name)):
                print(f"{name} -> {' '.join(sorted(edges.get(name, ()), key=LAYERS.index)) or '(nothing)'}")
        return 0
    for e in exceptions:
        print(f"exception {e}")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print(f"layer check: every include points down; {len(exceptions)} marked exception(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
