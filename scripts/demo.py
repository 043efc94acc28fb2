#!/usr/bin/env python3
"""Runs the tool on sandboxed hosts and shows what it does."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qvsandbox  # noqa: E402


def show(host, args, **kw):
    print(f"\n[{host.name}]# qv_roradere {' '.join(args)}")
    r = host.qv(args, **kw)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    sys.stdout.write(r.stderr.decode(errors="replace"))
    print(f"(exit status {r.returncode})")
    return r


def main() -> int:
    with qvsandbox.Host("qvdemo1") as h:
        show(h, ["-V"])
        show(h, ["--help"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
