#!/usr/bin/env python3
"""Developer tools answer a bad option value with a message and exit 2, never an abort.
   tool_options_test.py BIN_DIR"""
import os
import subprocess
import sys
import tempfile

# (tool, arguments, text the message must hold)
CASES = [
    ("quillhaven-make-release", ["--out", "{tmp}/r", "--payload-mib", "x"], '--payload-mib wants a number, got "x"'),
    ("quillhaven-make-release", ["--out", "{tmp}/r", "--packaged-files", "12k"], '--packaged-files wants a number, got "12k"'),
    ("quillhaven-make-release", ["--out", "{tmp}/r", "--7z-level", "99999999999"], "--7z-level wants a smaller number"),
    ("quillhaven-make-release", ["--out", "{tmp}/r", "--payload-mib"], "missing value after --payload-mib"),
    ("quillhaven-release-server", ["--root", "{tmp}", "--port", "http"], '--port wants a number, got "http"'),
    ("quillhaven-release-server", ["--root", "{tmp}", "--stall-seconds", ""], '--stall-seconds wants a number, got ""'),
]


def main():
    bin_dir = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for tool, args, text in CASES:
            argv = [os.path.join(bin_dir, tool)] + [a.format(tmp=tmp) for a in args]
            done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            if done.returncode != 2 or text not in done.stderr:
                failures += 1
                print(f"FAIL {' '.join(argv)}: exit {done.returncode}, stderr {done.stderr.strip()!r}; want 2 and {text!r}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
