#!/usr/bin/env python3
"""Times the sync command on a large backup host against the fetch of the
peer's account set it starts with, in the same run.

    sudo bench/bench_sync.py [--users 100000] [--rounds 5] [--new-rounds 2]
                             [--changes 1000] [--new 1000] [--quick]
                             [--binary PATH] [--driver PATH] [--profile FILE]

A sandboxed group of two hosts (scripts/qvsandbox.py) with real sshd. Both
hold the same N backup users in the backup group "bkusers", written
straight into their account files by bench/gen_accounts.py; the syncing
host (host 1) also has the N homes, made once beforehand and set up by one
untimed sync, so a sync that changes nothing walks what a real host has.
Host 1 asks host 2 over SFTP. Each round of the first part runs on host 1:
  - fetch: the peer fetch alone (tests/tools/fetch_peer: connect, the four
    files, parse and join; a whole process, like the sync);
  - no-op sync: `qv_roradere sync` with nothing to change (target: at most
    1.3x the fetch); the local account files must keep their content and
    times, and no home may change;
  - find over the homes: `find /home -printf '%U %G %m\n' >/dev/null`,
    the least a walk of every home costs (not a target; every sync with a
    peer enforces the owners and modes of every backup user's home and of
    what is in it, so this walk is part of the no-op sync);
  - chpasswd alone: `chpasswd --encrypted` on host 1 with the same CHANGES
    lines right after the hash sync (it looks every name up in the whole
    shadow file, so at 100 000 users it is most of the hash sync);
  - hash sync: a sync bringing CHANGES new password hashes. Before it, the
    peer's shadow file gets fresh hashes for the same CHANGES users (new
    ones each round, so every round rewrites the same number of hashes)
    and a time 2 s later than host 1's files (peer file times are whole
    seconds); afterwards host 1 must hold exactly the peer's hashes
    (target: at most 1.5x the no-op sync).
Then the peer gets NEW more users (personal groups, members of "bkusers",
times 2 s later than host 1's files) and each round of the second part runs:
  - new-user sync: the sync that adds them (groups, newusers, hashes, member
    lists, homes); the users must exist with the peer's ids and hashes and
    their homes;
  - newusers alone: `newusers` on the same kind of lines (name, a random
    40-character password, UID, GID, GECOS, home, shell) on the same
    host; it makes the personal groups itself. Debian's newusers sets each
    password through PAM (a yescrypt hash and a rewrite of the shadow file
    per user), which is most of the time of both: about 0.1 s per user at
    5 000 users, 0.8 s at 100 000, so 1 000 new users take some 13 minutes
    a run at full size (--new and --new-rounds make that part smaller).
Between these, host 1 is put back: its account files (and /etc/subuid,
/etc/subgid) from a copy taken before, times kept, and the new homes
removed, so every round starts from the same state on the same host.
Printed: the medians, the ratios, the time per new user, the machine load
at start and end. Nothing is asserted on speed; the exit status is 0 unless
the run breaks or a sync did not do its work.
"""

import argparse
import hashlib
import json
import os
import pathlib
import random
import statistics
import string
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts"))

import qvsandbox  # noqa: E402

BK = "bkusers"
FILES = ["/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"]
SUBIDS = ["/etc/subuid", "/etc/subgid"]
SNAP = "/root/snap"
B64 = string.ascii_letters + string.digits + "./"

# Runs inside a host: one command, timed from its start to its end.
TIMER = r"""
import json, subprocess, sys, time
argv = json.loads(sys.argv[1])
t0 = time.perf_counter()
p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True)
dt = time.perf_counter() - t0
print(json.dumps({"secs": dt, "rc": p.returncode, "out": p.stdout.decode(errors="replace")[-2000:],
                  "err": p.stderr.decode(errors="replace")[-3000:]}))
"""

# Runs inside host 1: an empty home for every generated backup user, as
# root made it; the first sync gives each its owner and mode.
MAKE_HOMES = r"""
import os
for line in open("/etc/passwd"):
    f = line.rstrip("\n").split(":")
    if f[0].startswith("bk"):
        os.mkdir(f[5], 0o755)
"""

# Runs inside the peer: replaces the hashes of the users named on standard
# input (JSON) in the shadow file with fresh ones and gives the file the
# time asked for.
CHANGE_HASHES = r"""
import json, os, sys
hashes, when = json.load(sys.stdin), int(sys.argv[1])
with open("/etc/shadow") as f:
    lines = f.read().split("\n")
for i, ln in enumerate(lines):
    f = ln.split(":")
    if f[0] in hashes:
        f[1] = hashes[f[0]]
        lines[i] = ":".join(f)
with open("/etc/shadow.bench", "w") as f:
    f.write("\n".join(lines))
os.chmod("/etc/shadow.bench", 0o640)
os.replace("/etc/shadow.bench", "/etc/shadow")
os.utime("/etc/shadow", (when, when))
"""

# Runs inside the peer: appends the lines given on standard input (JSON)
# to the four files, adds the new users to the backup group, gives all four
# files the time asked for.
ADD_USERS = r"""
import json, os, sys
add, bk, when = json.load(sys.stdin), sys.argv[1], int(sys.argv[2])
for path, mode in (("/etc/passwd", 0o644), ("/etc/shadow", 0o640), ("/etc/group", 0o644), ("/etc/gshadow", 0o640)):
    with open(path) as f:
        lines = [ln for ln in f.read().split("\n") if ln.strip()]
    name = os.path.basename(path)
    if name in ("group", "gshadow"):
        for i, ln in enumerate(lines):
            f = ln.split(":")
            if f[0] == bk:
                f[-1] = ",".join(([f[-1]] if f[-1] else []) + add["names"])
                lines[i] = ":".join(f)
    lines += add[name]
    with open(path + ".bench", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path + ".bench", mode)
    os.replace(path + ".bench", path)
    os.utime(path, (when, when))
"""


def default_driver() -> pathlib.Path:
    if os.environ.get("QV_BINARY"):
        return pathlib.Path(os.environ["QV_BINARY"]).resolve().parents[2] / "tests" / "tools" / "fetch_peer"
    return REPO / "build" / "tests" / "tools" / "fetch_peer"


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def timed(h, argv: list[str], what: str) -> float:
    r = h.run(["/usr/bin/python3", "-c", TIMER, json.dumps(argv)], timeout=3600, check=True)
    res = json.loads(r.stdout)
    if res["rc"] != 0:
        raise SystemExit(f"{what} failed with {res['rc']}:\n{res['out']}{res['err']}")
    return res["secs"]


def entries(h, path: str) -> dict[str, list[str]]:
    out = {}
    for ln in h.read(path).decode(errors="surrogateescape").split("\n"):
        if ln.strip():
            f = ln.split(":")
            out[f[0]] = f
    return out


def nodate(shadow: list[str]) -> list[str]:
    return shadow[:2] + shadow[3:]


def newest_mtime(h, paths) -> int:
    return max(int(os.stat(h.hostpath(p)).st_mtime) for p in paths)


def file_state(h) -> list[tuple[str, float, str]]:
    """Content digest and modification time of host h's four account files."""
    out = []
    for p in FILES:
        st = os.stat(h.hostpath(p))
        out.append((p, st.st_mtime, hashlib.sha256(h.read(p)).hexdigest()))
    return out


def homes_ctime(h) -> bytes:
    r = h.run(["find", "/home", "-printf", "%C@\n"], check=True, timeout=600)
    return max(r.stdout.split())


def yescrypt(rng: random.Random) -> str:
    return "$y$j9T$" + "".join(rng.choices(B64, k=22)) + "$" + "".join(rng.choices(B64, k=43))


def profile(h, argv: list[str], what: str) -> str:
    """perf's report of one run of argv inside host h (its samples, all
    threads and the tools it starts, by symbol, callers included)."""
    data = "/tmp/bench-sync.perf"
    h.run(["perf", "record", "-q", "-g", "-o", data, "--"] + argv, check=True, timeout=3600)
    r = h.run(["perf", "report", "-i", data, "--stdio", "--children", "-g", "none", "--sort", "comm,dso,sym",
               "--percent-limit", "0.5"], check=True, timeout=600)
    return f"==== {what}: {' '.join(argv)}\n{r.stdout.decode(errors='replace')}\n"


def row(secs: dict, label: str, key: str, ratio: str, target: str) -> None:
    allr = " ".join(f"{s:.2f}" for s in secs[key])
    print(f"{label:<26}{statistics.median(secs[key]):>9.3f}s  {allr:<34}{ratio:<30}{target:<8}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--users", type=int, default=100000, help="backup users on both hosts")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of fetch, no-op sync and hash sync")
    # newusers sets each password through PAM (a yescrypt hash and a rewrite
    # of the shadow file per user): some minutes per round at full size.
    ap.add_argument("--new-rounds", type=int, default=2, help="rounds of new-user sync and newusers alone")
    ap.add_argument("--changes", type=int, default=1000, help="hashes changed on the peer per round")
    ap.add_argument("--new", type=int, default=1000, help="new users on the peer")
    ap.add_argument("--quick", action="store_true", help="a short run: 5 000 users, 3 rounds and 1")
    ap.add_argument("--profile", metavar="FILE", default=None,
                    help="after the first part, record one no-op and one hash sync with perf and write "
                         "both reports (by symbol, with callers) to FILE")
    ap.add_argument("--binary", default=None, help="the tool to install (default: $QV_BINARY or build/)")
    ap.add_argument("--driver", default=None, help="the fetch_peer driver (default: beside the tool's build)")
    a = ap.parse_args()
    if a.quick:
        a.users, a.rounds, a.new_rounds = 5000, 3, 1
    a.changes = min(a.changes, a.users)
    driver = pathlib.Path(a.driver) if a.driver else default_driver()
    if not driver.is_file():
        sys.exit(f"no fetch_peer driver at {driver}; build the tests first")
    load_start = uptime()
    t_setup = time.monotonic()
    rng = random.Random(7)

    with qvsandbox.Group(2, prefix="qvbs", binary=a.binary, timeout_ns=60 * 10**9) as g:
        local, peer = g[0], g[1]
        for i, h in enumerate(g):
            h.run(["/usr/bin/python3", str(REPO / "bench" / "gen_accounts.py"), "--users", str(a.users),
                   "--base", "/etc", "--out", "/etc", "--group", BK], check=True, timeout=900)
            g.write_config(i, g.config(i, groups=[BK]))
        local.run(["/usr/bin/python3", "-c", MAKE_HOMES], check=True, timeout=900)
        size = sum(len(peer.read(p)) for p in FILES)

        sync = [qvsandbox.TOOL_PATH, "sync"]
        fetch = [str(driver), "--config", qvsandbox.CONFIG_PATH, "--summary", "--peer", "0"]
        # The first sync sets up the homes' owners and modes: what a host
        # that synced before already has.
        first = timed(local, sync, "the first sync")
        setup_secs = time.monotonic() - t_setup

        # -- fetch, no-op sync, hash sync ------------------------------------
        step = a.users // a.changes
        chosen = [f"bk{i * step:06d}" for i in range(a.changes)]
        secs = {"fetch": [], "find over the homes": [], "no-op sync": [], "hash sync": [], "chpasswd": []}
        find = ["sh", "-c", "find /home -printf '%U %G %m\\n' >/dev/null"]
        ctime_before = homes_ctime(local)
        for _ in range(a.rounds):
            secs["fetch"].append(timed(local, fetch, "the fetch"))
            secs["find over the homes"].append(timed(local, find, "find over the homes"))
            before = file_state(local)
            secs["no-op sync"].append(timed(local, sync, "the no-op sync"))
            if file_state(local) != before:
                sys.exit("the no-op sync changed host 1's account files")

            hashes = {n: yescrypt(rng) for n in chosen}
            when = newest_mtime(local, FILES[:2]) + 2
            peer.run(["/usr/bin/python3", "-c", CHANGE_HASHES, str(when)], input=json.dumps(hashes), check=True)
            old = entries(local, "/etc/shadow")
            if any(old[n][1] == hashes[n] for n in chosen):
                sys.exit("host 1 already holds a new hash")
            secs["hash sync"].append(timed(local, sync, "the hash sync"))
            got, want = entries(local, "/etc/shadow"), entries(peer, "/etc/shadow")
            missed = [n for n in chosen if got[n][1] != hashes[n]]
            if missed:
                sys.exit(f"the hash sync left {len(missed)} old hashes, {missed[:3]} among them")
            # chpasswd sets the date of the last change to today: the rest
            # of every line must be the peer's.
            others = [n for n in want if n.startswith("bk") and (n not in got or nodate(got[n]) != nodate(want[n]))]
            if others:
                sys.exit(f"after the hash sync {len(others)} shadow lines differ from the peer's: {others[:3]}")
            # The tool the hash sync must use, alone, on the same lines.
            local.run(["sh", "-c", "cat > /tmp/bench-hashes"], input="".join(f"{n}:{h}\n" for n, h in hashes.items()),
                      check=True)
            secs["chpasswd"].append(timed(local, ["sh", "-c", "chpasswd --encrypted < /tmp/bench-hashes"],
                                          "chpasswd alone"))
        if homes_ctime(local) != ctime_before:
            sys.exit("a sync changed a home that needed no change")
        # The first part's rows now: the new users take long at full size.
        med = {k: statistics.median(v) for k, v in secs.items()}
        print(f"{a.users} backup users (four files {size / 1e6:.1f} MB) on both hosts, homes on host 1; SFTP; "
              f"{a.rounds} rounds of fetch/no-op/hash sync, {a.new_rounds} of {a.new} new users (medians)")
        print(f"set-up {setup_secs:.0f} s, of which the first sync (owners and modes of {a.users} homes) "
              f"{first:.1f} s")
        print(f"load at start: {load_start}")
        print()
        print(f"{'what':<26}{'median':>10}  {'all rounds (s)':<34}{'ratio':<30}{'target':<8}")
        row(secs, "fetch (fetch_peer)", "fetch", "", "")
        row(secs, "find over the homes", "find over the homes", f"{med['find over the homes'] / med['fetch']:.2f}x fetch",
            "")
        row(secs, "no-op sync", "no-op sync",
            f"{med['no-op sync'] / med['fetch']:.2f}x fetch, {med['no-op sync'] / med['find over the homes']:.2f}x find",
            "<= 1.3x")
        row(secs, f"sync, {a.changes} new hashes", "hash sync",
            f"{med['hash sync'] / med['no-op sync']:.2f}x no-op", "<= 1.5x")
        row(secs, f"chpasswd -e alone, {a.changes}", "chpasswd",
            f"no-op + it: {(med['no-op sync'] + med['chpasswd']) / med['no-op sync']:.2f}x no-op", "")
        sys.stdout.flush()

        if a.profile:
            with open(a.profile, "w") as out:
                out.write(profile(local, sync, "no-op sync"))
                hashes = {n: yescrypt(rng) for n in chosen}
                when = newest_mtime(local, FILES[:2]) + 2
                peer.run(["/usr/bin/python3", "-c", CHANGE_HASHES, str(when)], input=json.dumps(hashes), check=True)
                out.write(profile(local, sync, "hash sync"))
        if a.new_rounds <= 0:
            print(f"load at end:   {uptime()}")
            return
        # -- new users -------------------------------------------------------
        first_uid = 100000 + a.users
        names = [f"bk{a.users + i:06d}" for i in range(a.new)]
        add = {"names": names, "passwd": [], "shadow": [], "group": [], "gshadow": []}
        nu_lines = []
        for i, n in enumerate(names):
            uid = first_uid + i
            pw, gecos, home = yescrypt(rng), f"New user {i}", f"/home/{n}"
            add["passwd"].append(f"{n}:x:{uid}:{uid}:{gecos}:{home}:/usr/sbin/nologin")
            add["shadow"].append(f"{n}:{pw}:20000:0:99999:7:::")
            add["group"].append(f"{n}:x:{uid}:")
            add["gshadow"].append(f"{n}:!::")
            clear = "".join(rng.choices(string.ascii_letters + string.digits + "!#%+-./=?@_", k=40))
            nu_lines.append(f"{n}:{clear}:{uid}:{uid}:{gecos}:{home}:/usr/sbin/nologin")
        local.write("/root/newusers.txt", "\n".join(nu_lines) + "\n", mode=0o600)
        keep = FILES + [p for p in SUBIDS if local.exists(p)]
        local.sh(f"mkdir -p {SNAP} && cp -p {' '.join(keep)} {SNAP}/")
        peer.run(["/usr/bin/python3", "-c", ADD_USERS, BK, str(newest_mtime(local, FILES) + 2)],
                 input=json.dumps(add), check=True)
        # Host 1 put back: its files as they were, the new users' homes gone.
        restore = (" && ".join(f"cp -p {SNAP}/{os.path.basename(p)} {p}" for p in keep)
                   + " && cd /home && xargs rm -rf < /root/newhomes")
        local.write("/root/newhomes", "\n".join(names) + "\n")
        want = entries(peer, "/etc/shadow")
        want_pw = entries(peer, "/etc/passwd")
        kinds = (("new-user sync", sync), ("newusers", ["newusers", "/root/newusers.txt"]))
        secs.update({name: [] for name, _ in kinds})
        for _ in range(a.new_rounds):
            for name, argv in kinds:
                local.sh(restore)
                if any(local.exists(f"/home/{n}") for n in names[:3]) or names[0] in entries(local, "/etc/passwd"):
                    sys.exit("host 1 was not put back")
                secs[name].append(timed(local, argv, name))
                pw = entries(local, "/etc/passwd")
                missing = [n for n in names if n not in pw]
                if missing:
                    sys.exit(f"{name}: {len(missing)} new users missing, {missing[:3]} among them")
                if name == "new-user sync":
                    got = entries(local, "/etc/shadow")
                    bad = [n for n in names if pw[n] != want_pw[n] or got[n][1] != want[n][1]
                           or not local.exists(f"/home/{n}")]
                    if bad:
                        sys.exit(f"the new-user sync brought {len(bad)} users wrong, {bad[:3]} among them")
                    members = entries(local, "/etc/group")[BK][3].split(",")
                    if not set(names) <= set(members):
                        sys.exit("the new users are not members of the backup group")
        load_end = uptime()

    med = {k: statistics.median(v) for k, v in secs.items()}
    row(secs, f"sync, {a.new} new users", "new-user sync", f"{med['new-user sync'] / a.new * 1000:.2f} ms/user", "")
    row(secs, f"newusers, {a.new} users", "newusers", f"{med['newusers'] / a.new * 1000:.2f} ms/user", "")
    print(f"load at end:   {load_end}")
    print()
    r1 = med["no-op sync"] / med["fetch"]
    r2 = med["hash sync"] / med["no-op sync"]
    print(f"no-op sync / fetch: {r1:.2f}x (target <= 1.3x) {'met' if r1 <= 1.3 else 'MISSED'}")
    print(f"hash sync / no-op sync: {r2:.2f}x (target <= 1.5x) {'met' if r2 <= 1.5 else 'MISSED'}")
    extra = (med["new-user sync"] - med["no-op sync"]) / a.new * 1000
    print(f"new-user sync: {med['new-user sync'] / a.new * 1000:.2f} ms per user "
          f"({extra:.2f} ms above the no-op sync), newusers alone {med['newusers'] / a.new * 1000:.2f} ms per user: "
          f"{med['new-user sync'] / med['newusers']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
