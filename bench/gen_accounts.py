#!/usr/bin/env python3
"""Writes realistic account files for benchmarks: the system accounts of a
base directory (normally /etc) plus N backup users, each with a personal
group, all members of one backup group, with yescrypt or SHA-512 hashes and
the usual ageing fields.

    gen_accounts.py --users 100000 --base /etc --out DIR

The four files are read from --base first and then written to --out (which
may be the same directory: run it inside a sandboxed host only). Output is
deterministic for a given --seed.
"""

import argparse
import os
import random
import string

B64 = string.ascii_letters + string.digits + "./"


def yescrypt(rng):
    return "$y$j9T$" + "".join(rng.choices(B64, k=22)) + "$" + "".join(rng.choices(B64, k=43))


def sha512(rng):
    return "$6$" + "".join(rng.choices(B64, k=16)) + "$" + "".join(rng.choices(B64, k=86))


def read_lines(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return [ln for ln in f.read().split("\n") if ln.strip()]


def write(path, lines, mode):
    tmp = path + ".qvgen"
    with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--users", type=int, default=100000)
    ap.add_argument("--base", default="/etc")
    ap.add_argument("--out", required=True)
    ap.add_argument("--group", default="bkusers", help="name of the backup group")
    ap.add_argument("--first-id", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)

    passwd = read_lines(os.path.join(a.base, "passwd"))
    shadow = read_lines(os.path.join(a.base, "shadow"))
    group = read_lines(os.path.join(a.base, "group"))
    gshadow = read_lines(os.path.join(a.base, "gshadow"))

    backup_gid = a.first_id - 1
    names = []
    for i in range(a.users):
        uid = a.first_id + i
        name = f"bk{i:06d}"
        names.append(name)
        passwd.append(f"{name}:x:{uid}:{uid}:Backup user {i}:/home/{name}:/usr/sbin/nologin")
        pw = yescrypt(rng) if rng.random() < 0.7 else sha512(rng)
        if rng.random() < 0.02:
            pw = "!" + pw  # a locked account
        last = rng.randint(18000, 20400)
        expire = str(rng.randint(20500, 22000)) if rng.random() < 0.1 else ""
        inactive = "30" if rng.random() < 0.1 else ""
        shadow.append(f"{name}:{pw}:{last}:0:99999:7:{inactive}:{expire}:")
        group.append(f"{name}:x:{uid}:")
        gshadow.append(f"{name}:!::")
    group.append(f"{a.group}:x:{backup_gid}:" + ",".join(names))
    gshadow.append(f"{a.group}:!::" + ",".join(names))

    os.makedirs(a.out, exist_ok=True)
    write(os.path.join(a.out, "passwd"), passwd, 0o644)
    write(os.path.join(a.out, "shadow"), shadow, 0o640)
    write(os.path.join(a.out, "group"), group, 0o644)
    write(os.path.join(a.out, "gshadow"), gshadow, 0o640)


if __name__ == "__main__":
    main()
