#!/usr/bin/env python3
"""Which of a program's own pages a process has mapped, by ELF section:
for each allocated section of the binary, its size and the pages of it
present in the process's page tables (/proc/<pid>/pagemap), split into
pages still the file's and private copies (written: relocations, data).
A page counts for every section it overlaps, so neighbours of a shared
page both count it; the total counts each page once.
Usage: resident_sections.py <pid> [binary]   (binary: default the pid's exe)"""
import os, re, struct, subprocess, sys

pid = sys.argv[1]
binary = sys.argv[2] if len(sys.argv) > 2 else os.readlink(f"/proc/{pid}/exe")
page = os.sysconf("SC_PAGE_SIZE")
st = os.stat(binary)

sections = []
for line in subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)"
                 r"\s+\S+\s+(\S*)\s", line)
    if m and "A" in m.group(6) and int(m.group(5), 16):
        sections.append((m.group(1), int(m.group(3), 16), int(m.group(5), 16)))

# The program's mappings: the one of file offset 0 holds the first loaded
# segment, which gives the load bias.
maps = []
for line in open(f"/proc/{pid}/maps"):
    f = line.split()
    if len(f) >= 6 and int(f[4]) == st.st_ino:
        s, e = (int(x, 16) for x in f[0].split("-"))
        maps.append((s, e, f[1], int(f[2], 16)))
first_load = min(int(m.group(1), 16) for m in re.finditer(
    r"^\s*LOAD\s+0x0+\s+0x([0-9a-f]+)", subprocess.run(
        ["readelf", "-lW", binary], capture_output=True, text=True, check=True).stdout, re.M))
bias = min(s for s, e, perm, off in maps if off == 0) - (first_load & ~(page - 1))

pm = open(f"/proc/{pid}/pagemap", "rb")
def pages(lo, hi):
    """(present file pages, present private copies) between two addresses."""
    lo &= ~(page - 1)
    n = (hi - lo + page - 1) // page
    pm.seek(lo // page * 8)
    data = pm.read(n * 8)
    file_pages = anon = 0
    for (v,) in struct.iter_unpack("<Q", data):
        if v >> 63 & 1:
            if v >> 61 & 1:
                file_pages += 1
            else:
                anon += 1
    return file_pages, anon

kb = page // 1024
print(f"{'section':22s} {'size':>9s} {'file pages':>12s} {'own copies':>12s}")
for name, addr, size in sections:
    fp, an = pages(bias + addr, bias + addr + size)
    print(f"{name:22s} {size // 1024:7d} kB {fp * kb:9d} kB {an * kb:9d} kB")
tf = ta = 0
for s, e, perm, off in maps:
    fp, an = pages(s, e)
    tf += fp
    ta += an
    print(f"  mapping {perm} {(e - s) // 1024:7d} kB: {fp * kb:7d} kB file pages, {an * kb:6d} kB own copies")
print(f"{'all mappings':22s} {'':9s} {tf * kb:9d} kB {ta * kb:9d} kB")
