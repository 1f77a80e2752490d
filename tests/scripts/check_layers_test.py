#!/usr/bin/env python3
"""The layer check against small trees: each case is one file and what the check must say."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")

# (file under src/, its text, a fault the check must name, or None where it must pass)
CASES = [
    ("base/a.hpp", "#include <install/record.hpp>\n", "includes <install/record.hpp> from 'install'"),
    ("base/a.hpp", '#include "install/record.hpp"\n', "includes \"install/record.hpp\" from 'install'"),
    ("base/a.hpp", '#include "../install/record.hpp"\n', "is a relative name"),
    ("install/a.hpp", '#include "record.hpp"\n', "is not named from src/"),
    ("base/a.hpp", "#include <pthread.h>\n", "<pthread.h> is an OS header"),
    ("base/a.hpp", "#include <sched.h>\n", "<sched.h> is an OS header"),
    ("net/a.hpp", "#include <unistd.h>\n", "<unistd.h> is an OS header"),
    ("install/a.cpp", "void f() { std::thread t([] {}); }\n", "std::thread outside"),
    ("archive/a.cpp", "auto f = std::async([] {});\n", "std::async outside"),
    ("upkeep/a.cpp", "void f(const fs::path& p) { std::error_code ec; fs::remove(p, ec); }\n", "fs::remove outside"),
    ("data/a.cpp", "bool f(const std::filesystem::path& p) { return std::filesystem::exists(p); }\n",
     "std::filesystem::exists outside"),
    ("games/a.cpp", "void f() { for (auto& e : fs::directory_iterator(\"x\")) (void)e; }\n", "fs::directory_iterator outside"),
    # Allowed: the C and C++ libraries, listed libraries, lower layers, OS headers, threads and
    # file system operations where they belong, the path type anywhere, and names in comments
    # or strings.
    ("platform/a.cpp", "#include <pthread.h>\n#include <sys/stat.h>\nstd::thread t;\nbool b = fs::exists(p);\n", None),
    ("rt/a.cpp", "std::thread t;\n", None),
    ("install/a.cpp", "fs::path f(const fs::path& p) { return p.parent_path() / \"x\"; }\nfs::perms m = fs::perms::owner_all;\n", None),
    ("install/a.cpp", '// std::thread and fs::remove are not called here\nconst char* s = "std::thread fs::remove(";\n', None),
    ("install/a.cpp", "#include <vector>\n#include <stdint.h>\n#include <fmt/format.h>\n#include <curl/curl.h>\n"
                      '#include "base/error.hpp"\n#include <store/store.hpp>\n', None),
]


def run(rel, text):
    with tempfile.TemporaryDirectory() as src:
        for layer in ("base", "install", "store"):
            os.makedirs(os.path.join(src, layer), exist_ok=True)
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", src], capture_output=True, text=True)
        return done.returncode, done.stderr


def main():
    failures = 0
    for rel, text, fault in CASES:
        code, err = run(rel, text)
        ok = (code == 0 and not err) if fault is None else (code == 1 and fault in err)
        if not ok:
            failures += 1
            print(f"FAIL {rel}: {text!r}: want {fault or 'a pass'}, got exit {code}: {err.strip()}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
