#!/usr/bin/env python3
"""Memory of a working user daemon and donor daemon.

Runs the local stand-in of the service, a donor daemon whose model tool is
the stand-in claude of tests/support/fake_tools, and a user daemon, as
scripts/e2e-run.sh does, then N one-shot delegations (`zembric --max-coins 5
"say hello"`) one after another. Prints each daemon's resident memory
(bench/process_memory.py) once connected, after the first delegation, after
the first ten and after all N, with threads and descriptors; then the
resident parts (program, each shared library, heap, malloc arenas, thread
stacks) of the last sample. The working figure is the user daemon's after
all N (goal: under 16 MB).

Usage: bench/working_memory.py [--delegations N] [--release DIR] [--standin PATH]
                               [--smaps DIR] [--hold]
  --release: the build folder of the daemon and launcher (build/release)
  --standin: the stand-in program (built by the test preset, as
             build/test/tests/support/zembric-standin)
  --smaps:   copies each daemon's /proc/PID/smaps there at each sample
  --hold:    prints the daemons' process ids at the end and waits for a line
             on standard input before stopping them (to look at them)
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_memory import by_origin, format_parts, format_sample, mib, sample  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_MB = 16
# The libraries the daemon loads on first use, by what needs them.
ORIGINS = [("libcurl and what it loads (REST calls)", "libcurl.so"),
           ("libsecret and GLib (keychain)", "libsecret-1.so"),
           ("ICU and the shared libstdc++ (lower-casing)", "libicuuc.so")]


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"gave up waiting for {what}")


def logged(home, message):
    folder = os.path.join(home, ".zembric")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.endswith(".log"):
            with open(os.path.join(folder, name), errors="replace") as log:
                if message in log.read():
                    return True
    return False


def daemon_pid(home):
    """The daemon whose environment names this profile folder and whose
    command line runs a mode (the launcher's own process ends with its call)."""
    wanted = f"HOME={home}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if b"--mode" in cmdline.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delegations", type=int, default=100)
    parser.add_argument("--release", default=os.path.join(ROOT, "build/release"))
    parser.add_argument("--smaps", help="a folder to copy each daemon's smaps into at each sample")
    parser.add_argument("--hold", action="store_true",
                        help="print the daemons' process ids and wait for a line on standard "
                             "input before stopping them")
    parser.add_argument("--standin",
                        default=os.path.join(ROOT, "build/test/tests/support/zembric-standin"))
    args = parser.parse_args()

    daemon = os.path.join(args.release, "src/daemon/zembric-daemon")
    launcher = os.path.join(args.release, "src/launcher/zembric")
    tools = os.path.join(ROOT, "tests/support/fake_tools")
    work = tempfile.mkdtemp()
    children = []
    homes = {who: os.path.join(work, who) for who in ("donor", "user")}
    try:
        base_env = {key: value for key, value in os.environ.items()
                    if key not in ("DBUS_SESSION_BUS_ADDRESS", "ZEMBRIC_LOG_FILTER")}
        base_env["ZEMBRIC_LOG"] = "error"
        standin = subprocess.Popen([args.standin], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=base_env, text=True)
        children.append(standin)
        base_env["ZEMBRIC_RELAY_URL"] = standin.stdout.readline().strip()
        key, _, value = standin.stdout.readline().strip().partition("=")
        base_env[key] = value

        def env_of(who):
            home = homes[who]
            os.makedirs(os.path.join(home, "run"), exist_ok=True)
            path = os.path.dirname(daemon) if who == "user" else tools
            return dict(base_env, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                        PATH=f"{path}:{base_env['PATH']}")

        def run(who, argv):
            subprocess.run(argv, env=env_of(who), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

        pids = {}
        for who in ("donor", "user"):
            run(who, [daemon, "login"])
            run(who, [daemon, "enrol"])
            mode = ["--mode", "donor"] if who == "donor" else ["--mode", "user", "--idle", "600"]
            children.append(subprocess.Popen(
                [daemon, "--background", "--log", "info", *mode], env=env_of(who),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            pids[who] = children[-1].pid
            wait_for(f"the {who}'s relay connection",
                     lambda: logged(homes[who], f"{who} daemon connected to relay"))

        project = os.path.join(homes["user"], "project")
        os.makedirs(project)
        samples = []

        def take(label):
            samples.append((label, {who: sample(pid) for who, pid in pids.items()}))
            if args.smaps:
                os.makedirs(args.smaps, exist_ok=True)
                for who, pid in pids.items():
                    shutil.copyfile(f"/proc/{pid}/smaps",
                                    os.path.join(args.smaps, f"{who} {label}.smaps"))

        time.sleep(0.5)  # the start-up's last log lines and allocations settle
        take("connected")
        for number in range(1, args.delegations + 1):
            answer = subprocess.run([launcher, "--max-coins", "5", "say hello"], cwd=project,
                                    env=env_of("user"), stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=90)
            if "stand-in answer" not in answer.stdout:
                raise RuntimeError(f"delegation {number} got no answer: {answer.stdout}"
                                   f"{answer.stderr}")
            if number in (1, 10, args.delegations):
                take(f"after {number} delegation{'s' if number > 1 else ''}")
        if args.hold:
            print(" ".join(f"{who}={pid}" for who, pid in pids.items()), flush=True)
            sys.stdin.readline()
        if daemon_pid(homes["user"]) not in (None, pids["user"]):
            raise RuntimeError("the client started another user daemon")

        for label, by_who in samples:
            print(f"{label}:")
            for who, s in by_who.items():
                print("  " + format_sample(f"{who} daemon", s))
        for who, s in samples[-1][1].items():
            print(f"{who} daemon, resident memory after {args.delegations} delegations by origin:")
            print(format_parts(by_origin(s, ORIGINS)))
            print("  by part:")
            print(format_parts(s["parts"]))
        working = samples[-1][1]["user"]["rss"]
        met = working * 1024 < GOAL_MB * 1000 * 1000
        print(f"working user daemon: {mib(working):.1f} MiB RSS "
              f"(goal: under {GOAL_MB} MB: {'yes' if met else 'no'})")
    finally:
        for child in reversed(children):
            child.send_signal(signal.SIGTERM)
        for child in children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
