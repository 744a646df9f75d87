#!/usr/bin/env python3
"""Memory of a process by mapping, from /proc/<pid>/smaps: the program and
each library (files), the main heap, malloc arenas, thread stacks and other
anonymous memory.  Three figures each: RSS (pages mapped, shared ones in
full), PSS (shared pages divided among the processes that map them) and
USS (pages only this process maps).  PSS and USS judge what the process
costs the machine; RSS also counts library pages other programs keep
resident anyway.  The one-line summary splits PSS into files (the program
and its libraries) and anonymous memory (heaps, stacks).
Usage: smaps_breakdown.py <pid> [--summary]   (--summary: one line)"""
import re, sys, collections
pid = sys.argv[1]
summary = "--summary" in sys.argv[2:]
groups = collections.OrderedDict()
def add(k, mp):
    g = groups.setdefault(k, [0, 0, 0])
    g[0] += mp["rss"]; g[1] += mp["pss"]; g[2] += mp["uss"]
cur = None
maps = []
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$", line)
    if m:
        start, end = int(m.group(1), 16), int(m.group(2), 16)
        cur = {"size": (end - start) // 1024, "perm": m.group(3), "name": m.group(4).strip(),
               "rss": 0, "pss": 0, "uss": 0}
        maps.append(cur)
    elif line.startswith("Rss:"):
        cur["rss"] = int(line.split()[1])
    elif line.startswith("Pss:"):
        cur["pss"] = int(line.split()[1])
    elif line.startswith("Private_Clean:") or line.startswith("Private_Dirty:"):
        cur["uss"] += int(line.split()[1])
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
    add(k, mp)
vmrss = 0
for line in open(f"/proc/{pid}/status"):
    if line.startswith("VmRSS:"):
        vmrss = int(line.split()[1])
rss, pss, uss = (sum(g[i] for g in groups.values()) for i in range(3))
file_pss = sum(g[1] for k, g in groups.items() if k.startswith("file "))
if summary:
    print(f"VmRSS {vmrss} kB, PSS {pss} kB, USS {uss} kB"
          f" (PSS of files {file_pss} kB, anonymous {pss - file_pss} kB)")
    sys.exit(0)
print(f"VmRSS {vmrss} kB, PSS {pss} kB, USS {uss} kB (smaps RSS {rss} kB)")
print(f"  {'':40s} {'RSS':>7s}    {'PSS':>7s}    {'USS':>7s}")
libs = [0, 0, 0]
for k, v in sorted(groups.items(), key=lambda kv: -kv[1][0]):
    if k.startswith("file "):
        libs = [a + b for a, b in zip(libs, v)]
    if not k.startswith("file ") or v[0] >= 300:
        print(f"  {k:40s} {v[0]:7d} kB {v[1]:7d} kB {v[2]:7d} kB")
print(f"  {'all files (binary, libraries)':40s} {libs[0]:7d} kB {libs[1]:7d} kB {libs[2]:7d} kB")
