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
    # Other spellings of the same names: aliases, using-directives and declarations, the C
    # library's calls, the stream types and the headers that only serve them.
    ("upkeep/a.cpp", "namespace stdfs = std::filesystem;\nvoid f(const stdfs::path& p) { stdfs::remove(p); }\n",
     "stdfs::remove outside"),
    ("upkeep/a.cpp", "namespace s = std;\nbool f(const s::filesystem::path& p) { return s::filesystem::exists(p); }\n",
     "s::filesystem::exists outside"),
    ("upkeep/a.cpp", "using namespace std::filesystem;\n", "using namespace std::filesystem"),
    ("upkeep/a.cpp", "using namespace std;\n", "using namespace std "),
    # The directive let through by its marker, the bare call it brings is still caught.
    ("data/a.cpp", "using namespace std::filesystem;  // layer-check: allow a test\n"
                   "bool f(const path& p) { return exists(p); }\n", "data/a.cpp:2: exists (std via a using-directive)"),
    ("data/a.cpp", "using std::filesystem::remove;\nvoid f(const char* p) { remove(p); }\n", "std::filesystem::remove outside"),
    ("games/a.cpp", "bool f(const fs::path& p) { return fs::directory_entry(p).exists(); }\n", "fs::directory_entry outside"),
    ("install/a.cpp", 'void f() { std::rename("a", "b"); }\n', "std::rename outside"),
    ("install/a.cpp", "void f(const char* p) { std::remove(p); }\n", "std::remove outside"),
    ("install/a.cpp", "void f(const char* p) { ::remove(p); }\n", "::remove outside"),
    ("install/a.cpp", 'void f() { std::ofstream out("x"); }\n', "std::ofstream outside"),
    ("install/a.cpp", "#include <fstream>\n", "<fstream> included outside"),
    ("install/a.cpp", "#include <thread>\n", "<thread> included outside"),
    ("install/a.cpp", "namespace s = std;\nvoid f() { s::thread t([] {}); }\n", "s::thread outside"),
    ("install/a.cpp", "using std::thread;\nvoid f() { thread t([] {}); }\n", "std::thread outside"),
    # An alias declared where threads belong is still a thread where they do not.
    ({"rt/a.hpp": "namespace qh::rt { using Thread = std::thread; }\n",
      "install/a.cpp": "void f() { qh::rt::Thread t([] {}); }\n"}, "install/a.cpp:1: qh::rt::Thread (an alias of std::thread)"),
    ({"rt/a.hpp": "namespace qh::rt { typedef std::jthread Worker; }\n",
      "install/a.cpp": "using namespace qh::rt;\nvoid f() { Worker t([] {}); }\n"}, "install/a.cpp:2: Worker (an alias of std::jthread)"),
    # An exception names its reason, and each one is counted where it is shown.
    ("install/a.cpp", "#include <thread>  // layer-check: allow\n", "names no reason"),
    ("install/a.cpp", "#include <thread>  // layer-check: allow this_thread::sleep_for alone\n", None,
     "install/a.cpp:1: <thread> included outside log/, platform/, rt/, shell/: threads are started by rt/"),
    # Allowed: the C and C++ libraries, listed libraries, lower layers, OS headers, threads and
    # file system operations where they belong, the path type anywhere, and names in comments
    # or strings.
    ("platform/a.cpp", "#include <pthread.h>\n#include <sys/stat.h>\nstd::thread t;\nbool b = fs::exists(p);\n", None),
    ("rt/a.cpp", "std::thread t;\n", None),
    ("install/a.cpp", "fs::path f(const fs::path& p) { return p.parent_path() / \"x\"; }\nfs::perms m = fs::perms::owner_all;\n", None),
    ("install/a.cpp", '// std::thread and fs::remove are not called here\nconst char* s = "std::thread fs::remove(";\n', None),
    ("install/a.cpp", "void f(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 1), v.end()); }\n", None),
    ("install/a.cpp", "void f(Store& s) { s.remove(k); s->rename(a); }\nusing namespace std::chrono_literals;\n", None),
    ("install/a.cpp", "#include <vector>\n#include <stdint.h>\n#include <fmt/format.h>\n#include <curl/curl.h>\n"
                      '#include "base/error.hpp"\n#include <store/store.hpp>\n', None),
]


def run(files):
    with tempfile.TemporaryDirectory() as src:
        for layer in ("base", "install", "store"):
            os.makedirs(os.path.join(src, layer), exist_ok=True)
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", src], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr


def main():
    failures = 0
    for case in CASES:
        # (file, text, fault) or ({file: text}, fault); a pass may name an exception it must show.
        files, fault, *shown = ({case[0]: case[1]}, *case[2:]) if isinstance(case[0], str) else case
        code, out, err = run(files)
        if fault is not None:
            ok = code == 1 and fault in err
        else:
            ok = code == 0 and not err
            for exception in shown:
                ok = ok and f"exception {exception}" in out and f"{len(shown)} marked exception(s)" in out
        if not ok:
            failures += 1
            print(f"FAIL {files!r}: want {fault or 'a pass'}, got exit {code}: {(err or out).strip()}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
