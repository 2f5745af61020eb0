#!/usr/bin/env python3
"""Where a running process's memory is: one sample read from /proc.

As a module (other benchmarks import it; bench/ is beside them):

    from process_memory import sample, format_sample
    s = sample(pid)        # a dict, see below
    print(format_sample("user daemon", s))

As a program:

    bench/process_memory.py PID [PID...]        # one line per process
    bench/process_memory.py --parts PID          # and the resident parts
    bench/process_memory.py --json PID [PID...]  # the samples as JSON

A sample holds, in KiB unless named otherwise:
- rss: VmRSS (what `ps` and the benchmark tables call resident memory);
- private: private clean + dirty pages (smaps_rollup), what the process alone
  costs the machine; anonymous: its anonymous pages;
- threads, fds: thread and open descriptor counts;
- parts: resident KiB by where it lies, largest first: "program" (the
  executable's own file pages), one entry per shared library by base name,
  "heap" (the main arena: brk heap and the allocator's large mmap blocks),
  "arenas" (glibc's per-thread malloc arenas), "thread stacks", "main stack",
  "other anonymous", and "other files";
- libraries: each mapped shared library's base name and path;
- executable: the program's path.

by_origin(s, origins) sums the parts by what brought them in: the program's
own start-up libraries, or the first of `origins` (label, library name
prefix) whose library loads them (by `ldd`).

Reading another user's /proc files needs the rights `ps` would need; the
benchmarks sample their own children.
"""
import json
import os
import re
import subprocess
import sys

# glibc reserves each per-thread arena as a 64 MiB-aligned 64 MiB region
# (HEAP_MAX_SIZE on 64-bit), usable part first and the rest without access.
ARENA_RESERVATION = 64 * 1024 * 1024
# glibc puts one page without access below each thread stack it allocates.
GUARD_PAGE = 4096

_HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$")


def _mappings(pid):
    """Each mapping of /proc/PID/smaps as (start, end, permissions, path, rss KiB)."""
    mappings = []
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            header = _HEADER.match(line)
            if header:
                start, end, perms, path = header.groups()
                mappings.append([int(start, 16), int(end, 16), perms, path.strip(), 0])
            elif line.startswith("Rss:"):
                mappings[-1][4] = int(line.split()[1])
    return mappings


def _classify(mappings, executable):
    """Resident KiB by part, from the layout glibc gives arenas and stacks."""
    parts = {}

    def add(part, kib):
        if kib:
            parts[part] = parts.get(part, 0) + kib

    for index, (start, end, perms, path, rss) in enumerate(mappings):
        if path == executable:
            add("program", rss)
        elif path.startswith("/"):
            name = os.path.basename(path)
            add(name if ".so" in name else "other files", rss)
        elif path == "[heap]":
            add("heap", rss)
        elif path == "[stack]":
            add("main stack", rss)
        elif path.startswith("["):
            add("other anonymous", rss)
        elif perms.startswith("rw"):
            before = mappings[index - 1] if index > 0 else None
            after = mappings[index + 1] if index + 1 < len(mappings) else None
            if (after and after[2].startswith("---") and after[0] == end and not after[3]
                    and start % ARENA_RESERVATION == 0 and after[1] - start == ARENA_RESERVATION):
                add("arenas", rss)
            elif (start % ARENA_RESERVATION == 0 and (end - start) == ARENA_RESERVATION):
                add("arenas", rss)
            elif (before and before[2].startswith("---") and before[1] == start and not before[3]
                  and before[1] - before[0] == GUARD_PAGE):
                add("thread stacks", rss)
            else:
                # Large malloc blocks of the main arena get mappings of their own.
                add("heap", rss)
        else:
            add("other anonymous", rss)
    return dict(sorted(parts.items(), key=lambda item: -item[1]))


def _libraries(mappings):
    return {os.path.basename(path): path for _, _, _, path, _ in mappings
            if path.startswith("/") and ".so" in os.path.basename(path)}


def _loads(path):
    """The base names of the files that loading `path` maps, itself included."""
    listing = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    names = {os.path.basename(os.path.realpath(path))}
    for line in listing.splitlines():
        target = line.split("=>")[-1].split("(")[0].strip()
        if target.startswith("/"):
            names.add(os.path.basename(os.path.realpath(target)))
    return names


def by_origin(s, origins):
    """Resident KiB by what brought it in, largest first: "program",
    "start-up libraries" (what the program itself needs), one entry per
    (label, library name prefix) of `origins` whose library is mapped (that
    library and what it loads, less what an earlier entry took), "heap and
    malloc arenas", "thread stacks", and "other"."""
    taken = _loads(s["executable"])
    owners = []
    for label, prefix in origins:
        root = next((path for name, path in s["libraries"].items() if name.startswith(prefix)),
                    None)
        if root:
            names = _loads(root) - taken
            owners.append((label, names))
            taken |= names
    start_up = _loads(s["executable"])
    groups = {}
    for part, kib in s["parts"].items():
        if part == "program":
            group = "program"
        elif part in ("heap", "arenas"):
            group = "heap and malloc arenas"
        elif part == "thread stacks":
            group = part
        elif part in start_up:
            group = "start-up libraries"
        else:
            group = next((label for label, names in owners if part in names), "other")
        groups[group] = groups.get(group, 0) + kib
    return dict(sorted(groups.items(), key=lambda item: -item[1]))


def _status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def _rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0])
    return fields


def sample(pid):
    """One sample of process PID (see the module's description)."""
    status = _status(pid)
    rollup = _rollup(pid)
    executable = os.readlink(f"/proc/{pid}/exe")
    mappings = _mappings(pid)
    return {
        "rss": int(status["VmRSS"][0]),
        "private": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
        "anonymous": rollup.get("Anonymous", 0),
        "threads": int(status["Threads"][0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "parts": _classify(mappings, executable),
        "libraries": _libraries(mappings),
        "executable": executable,
    }


def mib(kib):
    return kib / 1024


def format_sample(label, s):
    """One line: resident and private MiB, threads, descriptors."""
    return (f"{label}: {mib(s['rss']):.1f} MiB RSS ({mib(s['private']):.1f} MiB private, "
            f"{mib(s['anonymous']):.1f} MiB anonymous), {s['threads']} threads, {s['fds']} fds")


def format_parts(parts, smallest_kib=64):
    """Resident parts (a sample's "parts", or by_origin's answer), one per
    line, those under `smallest_kib` summed."""
    lines = []
    rest = 0
    for part, kib in parts.items():
        if kib >= smallest_kib:
            lines.append(f"  {mib(kib):6.2f} MiB  {part}")
        else:
            rest += kib
    if rest:
        lines.append(f"  {mib(rest):6.2f} MiB  (smaller parts)")
    return "\n".join(lines)


def main(argv):
    show_parts = "--parts" in argv
    as_json = "--json" in argv
    pids = [int(arg) for arg in argv if not arg.startswith("--")]
    if not pids:
        print(__doc__.split("\n\n")[2], file=sys.stderr)
        return 2
    samples = {pid: sample(pid) for pid in pids}
    if as_json:
        print(json.dumps(samples, indent=1))
        return 0
    for pid, s in samples.items():
        print(format_sample(str(pid), s))
        if show_parts:
            print(format_parts(s["parts"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
