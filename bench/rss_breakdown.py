#!/usr/bin/env python3
"""Breaks a running process's resident memory down by what holds it, from
/proc/PID/smaps: shared-library text, read-only data and relocated data (the
pages a library's relocation or writes made private), the executable's own
parts, the main heap, glibc's other malloc arenas, thread stacks, and other
anonymous mappings; then the libraries by size and the threads by name.

    bench/rss_breakdown.py PID

Run it as the process's owner or root: thread stacks are found from each
thread's stack pointer in /proc/PID/task/TID/syscall. A thread that is running
at that moment shows no stack pointer; its stack then counts as "other
anonymous".
"""

import collections
import os
import re
import sys

# glibc reserves each arena other than the main one as a 64 MiB-aligned block.
ARENA_ALIGN = 64 << 20


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def mappings(pid):
    maps, current = [], None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            current = {"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "perm": m.group(3),
                       "path": m.group(4), "Rss": 0, "Anonymous": 0}
            maps.append(current)
            continue
        key, _, value = line.partition(":")
        if current is not None and value.strip().endswith("kB"):
            current[key] = int(value.split()[0])
    return maps


def threads(pid):
    """{stack pointer: thread name} for the threads that are not running, and the
    count of threads by name."""
    pointers, names = {}, collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        name = read(f"/proc/{pid}/task/{tid}/comm").strip()
        names[name] += 1
        fields = read(f"/proc/{pid}/task/{tid}/syscall").split()
        if len(fields) >= 8:
            pointers[int(fields[-2], 16)] = name
    return pointers, names


def kinds(mapping, executable, stack_pointers):
    """[(kind, KiB)] of one mapping."""
    path, rss = mapping["path"], mapping["Rss"]
    if path.startswith("/"):
        owner = "executable" if os.path.realpath(path) == executable else "libraries"
        shared = "text" if "x" in mapping["perm"] else "read-only data"
        # Relocated pointers and written data are private copies of file pages.
        private = mapping["Anonymous"]
        return [(f"{owner}: {shared}", rss - private), (f"{owner}: relocated/written data", private)]
    if path == "[heap]":
        return [("heap (main arena)", rss)]
    if path == "[stack]":
        return [("main thread stack", rss)]
    if path.startswith("["):
        return [(path, rss)]
    if any(mapping["lo"] <= sp < mapping["hi"] for sp in stack_pointers):
        return [("thread stacks", rss)]
    if mapping["lo"] % ARENA_ALIGN == 0 and mapping["perm"] == "rw-p":
        return [("other malloc arenas", rss)]
    return [("other anonymous", rss)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pid = sys.argv[1]
    if not os.path.isdir(f"/proc/{pid}/task"):
        sys.exit(f"no process {pid}")
    executable = os.path.realpath(f"/proc/{pid}/exe")
    stack_pointers, names = threads(pid)
    by_kind, by_file = collections.Counter(), collections.Counter()
    for m in mappings(pid):
        for name, kib in kinds(m, executable, stack_pointers):
            by_kind[name] += kib
        if m["path"].startswith("/"):
            by_file[os.path.basename(m["path"])] += m["Rss"]

    status = read(f"/proc/{pid}/status")
    for key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
        m = re.search(rf"^{key}:\s+(.*)$", status, re.M)
        print(f"{key:<10} {m.group(1) if m else '?'}")
    print("\nresident KiB by kind")
    for name, kib in by_kind.most_common():
        if kib:
            print(f"{kib:>8}  {name}")
    print(f"{sum(by_kind.values()):>8}  total")
    print("\nresident KiB by file (top 15)")
    for name, kib in by_file.most_common(15):
        print(f"{kib:>8}  {name}")
    print(f"\nthreads by name ({sum(names.values())})")
    for name, n in names.most_common():
        print(f"{n:>8}  {name}")


if __name__ == "__main__":
    main()
