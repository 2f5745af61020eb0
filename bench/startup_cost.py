#!/usr/bin/env python3
"""Start-up cost and idle memory of zembric-daemon as a whole process.

- `--version` and `--help`: mean CPU time (user + system, from the kernel's
  own accounting of each child) beside a static C program that only returns,
  N runs each, as a ratio (goal: within 3x); beside them, an empty C
  program linked to the same shared libraries, which shows how much of the
  start is the dynamic loader's work on those libraries;
- an idle helper-internal daemon: resident memory once its socket listens
  (goal: under 8 MB), and how many shared libraries it has mapped;
- which shared libraries `mcp-bridge` and the idle daemon map (libcurl,
  libsecret, ICU and libzip are loaded only on first use; the release build
  links libstdc++, OpenSSL, libsodium, fmt and toml++ into the program).

Usage: bench/startup_cost.py [path/to/zembric-daemon] [runs]
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAEMON = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/src/daemon/zembric-daemon")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def cpu_ms(argvs, env):
    """Mean user + system CPU time of one run of each argv, in milliseconds,
    over RUNS interleaved rounds (a change of load falls on all alike)."""
    totals = [0.0] * len(argvs)
    for _ in range(RUNS):
        for index, argv in enumerate(argvs):
            pid = os.posix_spawn(argv[0], argv, env,
                                 file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
            _, _, usage = os.wait4(pid, 0)
            totals[index] += usage.ru_utime + usage.ru_stime
    return [total / RUNS * 1000 for total in totals]


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return sorted({line.split()[-1] for line in maps
                       if ".so" in line.split()[-1] and line.split()[-1].startswith("/")})


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def short(libraries):
    return ", ".join(os.path.basename(path) for path in libraries)


with tempfile.TemporaryDirectory() as home:
    static_main = os.path.join(home, "static-main")
    subprocess.run(["clang-19", "-O2", "-static", "-x", "c", "-", "-o", static_main],
                   input=b"int main(void) { return 0; }\n", check=True)
    # The same libraries, in the same order, with nothing to run (a C
    # program, so the driver adds no library the daemon does not need).
    needed = [line.split("[")[1].split("]")[0]
              for line in subprocess.run(["readelf", "-d", DAEMON], capture_output=True,
                                         text=True, check=True).stdout.splitlines()
              if "(NEEDED)" in line]
    empty_linked = os.path.join(home, "empty-linked")
    subprocess.run(["clang-19", "-O2", "-x", "c", "-", "-o", empty_linked, "-Wl,--no-as-needed"]
                   + [f"-l:{name}" for name in needed],
                   input=b"int main(void) { return 0; }\n", check=True)
    env = dict(os.environ, HOME=home, ZEMBRIC_TEST_IPC_SOCKET=os.path.join(home, "daemon.sock"))
    env.pop("ZEMBRIC_LOG_FILTER", None)

    base, linked, version, help_text = cpu_ms(
        [[static_main], [empty_linked], [DAEMON, "--version"], [DAEMON, "--help"]], env)

    # The bridge waits on its standard input: its maps are read while it idles.
    bridge = subprocess.Popen([DAEMON, "mcp-bridge", "--delegation-id",
                               "6f1c2a3e-4b5d-4e6f-8a9b-0c1d2e3f4a5b"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env)
    time.sleep(0.3)
    bridge_libraries = mapped_libraries(bridge.pid)
    bridge.stdin.close()
    bridge.wait()

    daemon = subprocess.Popen([DAEMON, "--mode", "helper-internal"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env)
    for _ in range(200):
        if os.path.exists(env["ZEMBRIC_TEST_IPC_SOCKET"]):
            break
        time.sleep(0.05)
    time.sleep(0.5)
    idle_rss = rss_kib(daemon.pid)
    daemon_libraries = mapped_libraries(daemon.pid)
    daemon.terminate()
    daemon.wait()

print(f"static C main:                 {base:8.3f} ms CPU")
print(f"empty program, same libraries: {linked:8.3f} ms CPU  ({linked / base:.1f}x)")
print(f"zembric-daemon --version:      {version:8.3f} ms CPU  ({version / base:.1f}x)")
print(f"zembric-daemon --help:         {help_text:8.3f} ms CPU  ({help_text / base:.1f}x)")
print(f"idle helper-internal daemon:   {idle_rss / 1024:8.2f} MiB RSS, "
      f"{len(daemon_libraries)} shared libraries")
print(f"  {short(daemon_libraries)}")
print(f"mcp-bridge:                    {len(bridge_libraries)} shared libraries")
print(f"  {short(bridge_libraries)}")
