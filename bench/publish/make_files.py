#!/usr/bin/env python3
"""Writes COUNT files of SIZE bytes in nested folders (100 a folder, 10 folders a pack), each
its own deterministic bytes, and bin/quillhaven-client from CLIENT:
   make_files.py OUT COUNT SIZE CLIENT"""
import os
import random
import shutil
import sys


def main():
    out, count, size, client = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    os.makedirs(os.path.join(out, "bin"), exist_ok=True)
    shutil.copyfile(client, os.path.join(out, "bin", "quillhaven-client"))
    rng = random.Random(20261218)
    for i in range(count):
        folder = os.path.join(out, "data", f"pack-{i // 1000:03}", f"group-{i // 100 % 10}")
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"asset-{i:06}.bin"), "wb") as f:
            f.write(rng.randbytes(size))


if __name__ == "__main__":
    main()
