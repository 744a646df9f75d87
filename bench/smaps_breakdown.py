#!/usr/bin/env python3
"""Resident memory of a process by mapping, from /proc/<pid>/smaps: the
program and each library (files), the main heap, malloc arenas, thread
stacks and other anonymous memory.  Usage: smaps_breakdown.py <pid>"""
import re, sys, collections
pid = sys.argv[1]
groups = collections.OrderedDict()
def add(k, rss):
    groups[k] = groups.get(k, 0) + rss
cur = None
maps = []
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$", line)
    if m:
        start, end = int(m.group(1), 16), int(m.group(2), 16)
        cur = {"size": (end - start) // 1024, "perm": m.group(3), "name": m.group(4).strip(), "rss": 0}
        maps.append(cur)
    elif line.startswith("Rss:"):
        cur["rss"] = int(line.split()[1])
for i, mp in enumerate(maps):
    n = mp["name"]
    if n.startswith("/"):
        k = "file " + n.split("/")[-1]
    elif n == "[heap]":
        k = "main heap ([heap])"
    elif n == "[stack]":
        k = "main thread stack"
    elif n.startswith("["):
        k = n
    else:
        # an anonymous mapping: a thread stack sits right above a guard page
        prev = maps[i - 1] if i else None
        if prev and prev["perm"].startswith("---") and prev["size"] in (4, 8, 16, 64) and 1000 <= mp["size"] <= 8200:
            k = "thread stacks"
        elif mp["size"] + (maps[i + 1]["size"] if i + 1 < len(maps) and maps[i + 1]["perm"].startswith("---") and maps[i+1]["name"] == "" else 0) in (65536, 131072):
            k = "malloc arenas"
        else:
            k = "other anonymous"
    add(k, mp["rss"])
total = sum(groups.values())
libs = sum(v for k, v in groups.items() if k.startswith("file "))
print(f"total RSS {total} kB")
for k, v in sorted(groups.items(), key=lambda kv: -kv[1]):
    if not k.startswith("file ") or v >= 300:
        print(f"  {k:40s} {v:7d} kB")
print(f"  {'all files (binary, libraries)':40s} {libs:7d} kB")
