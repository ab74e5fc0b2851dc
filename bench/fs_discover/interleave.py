#!/usr/bin/env python3
"""Times commands in turn, round after round, so that a change in machine load
hits every command alike (hyperfine runs one command's rounds in a block).

usage: interleave.py TITLE ROUNDS NAME=COMMAND [NAME=COMMAND ...]
COMMAND is split like a shell word list and run without a shell, output to
/dev/null; a non-zero exit status is accepted (git diff exits 1). The first
command is ours: each other one gets the ratio ours / it of wall-clock
medians. cpu is the median user + system time.
"""
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time

title, rounds = sys.argv[1], int(sys.argv[2])
cmds = []
for arg in sys.argv[3:]:
    name, _, cmd = arg.partition("=")
    cmds.append((name, shlex.split(cmd)))
wall = {n: [] for n, _ in cmds}
cpu = {n: [] for n, _ in cmds}
devnull = open(os.devnull, "wb")
for r in range(rounds + 1):
    for name, argv in cmds:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(argv, stdout=devnull, stderr=devnull)
        elapsed = time.perf_counter() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r == 0:
            continue   # warm-up round
        wall[name].append(elapsed)
        cpu[name].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
ours = cmds[0][0]
med = lambda xs: statistics.median(xs) * 1000
line = f"{title:<40} {ours} {med(wall[ours]):6.1f} ms (cpu {med(cpu[ours]):6.1f})"
for name, _ in cmds[1:]:
    line += f"   {name} {med(wall[name]):6.1f} ms (cpu {med(cpu[name]):6.1f}, ratio {med(wall[ours]) / med(wall[name]):4.2f})"
print(line)
