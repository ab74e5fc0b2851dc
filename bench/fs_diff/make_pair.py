#!/usr/bin/env python3
"""Writes two files of just under 4 MiB that differ by scattered edits.

usage: make_pair.py OUT_DIR [EDITS_PER_THOUSAND]
Lines look like source code; about one line in a hundred is replaced,
inserted or deleted, spread over the whole file.
"""
import os
import random
import sys

out = sys.argv[1]
rate = int(sys.argv[2]) if len(sys.argv) > 2 else 10
rng = random.Random(4104)
words = ["let", "value", "count", "return", "if", "else", "for", "index", "buffer", "result",
         "parse", "write", "read", "item", "node", "next", "size", "offset", "error", "state"]
limit = 4 * 1024 * 1024
left = []
size = 0
while True:
    indent = " " * (4 * rng.randint(0, 3))
    line = indent + " ".join(rng.choice(words) for _ in range(rng.randint(2, 10))) + ";\n"
    if size + len(line) > limit - 4096:
        break
    left.append(line)
    size += len(line)
right = []
for line in left:
    r = rng.randrange(1000)
    if r < rate // 3:
        continue                      # deleted
    if r < 2 * rate // 3:
        right.append("changed " + line)
        continue
    if r < rate:
        right.append("inserted line " + str(rng.randrange(10**6)) + "\n")
    right.append(line)
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "left.txt"), "w", newline="") as f:
    f.writelines(left)
data = "".join(right).encode()[: limit]
with open(os.path.join(out, "right.txt"), "wb") as f:
    f.write(data[: data.rfind(b"\n") + 1])
