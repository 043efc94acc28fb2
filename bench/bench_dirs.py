#!/usr/bin/env python3
"""Times directory enforcement over homes that need no change, against a
plain `find` that reads the same status of every entry.

    sudo bench/bench_dirs.py [--homes 1000] [--files 1000] [--rounds 3] [--driver PATH]

On one sandboxed host (scripts/qvsandbox.py) bench/gen_accounts.py writes
HOMES backup users; each gets /home/<name> with FILES regular files, all
already owned by the user and carrying the configured modes. Each round
runs the apply_dirs test driver (a whole process: configuration, account
files, the walk of every home; once with its pool of one worker per core,
once with a single worker) and `find /home -printf '%U %G %m\\n' >
/dev/null`. Printed: the median of each, and their ratios to find
(target: at most 1.5x). The newest change time under /home is compared before and
after the rounds, so a run that rewrote anything is reported. Nothing is
asserted; the exit status is 0 unless the run breaks.
"""

import argparse
import json
import os
import pathlib
import statistics
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts"))

import qvsandbox  # noqa: E402

CONFIG = ('Groups = ["bkusers"]\nAdminGroups = []\nExporterGroups = []\n'
          "[HomePermissions]\nFiles = 0o660\nDirs = 0o770\n")

# Runs inside the host: the homes of the generated users, owned and moded
# as the configuration wants them.
MAKE_HOMES = r"""
import os, sys
files = int(sys.argv[1])
os.umask(0)
for line in open("/etc/passwd"):
    f = line.rstrip("\n").split(":")
    if not f[0].startswith("bk"):
        continue
    uid, gid, home = int(f[2]), int(f[3]), f[5]
    os.mkdir(home, 0o770)
    os.chown(home, uid, gid)
    for i in range(files):
        fd = os.open(f"{home}/f{i:06d}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
        os.fchown(fd, uid, gid)
        os.close(fd)
"""

# Runs inside the host: every command of a round, timed.
RUNNER = r"""
import json, os, subprocess, sys, time
rounds, driver = int(sys.argv[1]), sys.argv[2]
cmds = {
    "apply_dirs": [driver],
    "apply_dirs 1w": [driver, "--workers", "1"],
    "find": ["find", "/home", "-printf", "%U %G %m\n"],
}
def newest():
    r = subprocess.run(["find", "/home", "-printf", "%C@\n"], capture_output=True, check=True)
    return max(r.stdout.split())
out = {k: [] for k in cmds}
devnull = os.open("/dev/null", os.O_WRONLY)
for argv in cmds.values():  # warm the caches once
    subprocess.run(argv, stdout=devnull, stderr=devnull, check=True)
before = newest()
for _ in range(rounds):
    for name, argv in cmds.items():
        t0 = time.perf_counter()
        p = subprocess.run(argv, stdout=devnull, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit(f"{name} failed with {p.returncode}: {p.stderr.decode(errors='replace')[-2000:]}")
        out[name].append(dt)
print(json.dumps({"secs": out, "rewritten": newest() != before}))
"""


def default_driver() -> pathlib.Path:
    if os.environ.get("QV_APPLY_DIRS"):
        return pathlib.Path(os.environ["QV_APPLY_DIRS"])
    if os.environ.get("QV_BINARY"):
        return pathlib.Path(os.environ["QV_BINARY"]).resolve().parents[2] / "tests" / "tools" / "apply_dirs"
    return REPO / "build" / "tests" / "tools" / "apply_dirs"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--homes", type=int, default=1000)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--driver", default=None, help="the apply_dirs test driver (default: $QV_APPLY_DIRS or build/)")
    a = ap.parse_args()
    driver = pathlib.Path(a.driver) if a.driver else default_driver()
    if not driver.is_file():
        sys.exit(f"no driver at {driver}; build the tests first")

    with qvsandbox.Host("qvbenchdirs") as h:
        h.run(["/usr/bin/python3", str(REPO / "bench" / "gen_accounts.py"), "--users", str(a.homes),
               "--base", "/etc", "--out", "/etc"], check=True, timeout=600)
        h.write(qvsandbox.CONFIG_PATH, CONFIG)
        h.run(["/usr/bin/python3", "-c", MAKE_HOMES, str(a.files)], check=True, timeout=3600)
        r = h.run(["/usr/bin/python3", "-c", RUNNER, str(a.rounds), str(driver)], check=True, timeout=3600)
        res = json.loads(r.stdout)

    med = {k: statistics.median(v) for k, v in res["secs"].items()}
    print(f"{a.homes} homes of {a.files} files, {a.rounds} rounds (medians), {os.cpu_count()} cores")
    for k, v in med.items():
        print(f"  {k:<12} {v:8.3f} s")
    for k in ("apply_dirs", "apply_dirs 1w"):
        print(f"  ratio {k}/find: {med[k] / med['find']:.2f}x (target <= 1.5x)")
    if res["rewritten"]:
        print("  WARNING: change times under /home moved: entries were rewritten")


if __name__ == "__main__":
    main()
