"""list and export when an account file is rewritten in place while the tool
reads the files, and when the lock file itself cannot be taken.

The rewrite is timed exactly: /etc/gshadow is a FIFO, so the tool blocks
opening it after reading the other three files; then /etc/shadow is
rewritten in place (as `cat new > /etc/shadow` or an editor that truncates
does), and only then is the FIFO fed. The tool must neither crash (a
mapping of the shrunk file would end it with SIGBUS) nor leave its lock.
"""

import errno
import json
import os
import re
import subprocess
import time

import pytest
import qvsandbox

import listexport_helpers as lx

LOCK = "/run/qv_roradere.lck"


@pytest.fixture
def fresh_host():
    with qvsandbox.Host("qvfiles") as h:
        lx.make_accounts(h)
        yield h


def open_fifo_for_writing(path, timeout=30.0):
    """Opens the FIFO once a reader has it open (the tool, blocked in its
    open until then)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


REWRITES = {
    "emptied": ": > /etc/shadow",
    "rewritten shorter": "head -n 3 /etc/shadow > /root/shadow.new && cat /root/shadow.new > /etc/shadow",
}


@pytest.mark.parametrize("command", [["export"], ["list"], ["list", "--simple"]])
@pytest.mark.parametrize("rewrite", list(REWRITES))
def test_shadow_rewritten_in_place_while_read(fresh_host, command, rewrite):
    h = fresh_host
    # What the files hold before the rewrite is what the tool read of them.
    users, groups = lx.expected_records(h, lx.BACKUP_USERS, lx.BACKUP_GROUPS)
    listing = lx.expected_list(h, lx.BACKUP_USERS, lx.BACKUP_GROUPS, sort_id=False, simple="--simple" in command)
    gshadow = h.read("/etc/gshadow")
    h.sh("rm /etc/gshadow && mkfifo -m 0600 /etc/gshadow")

    p = h.popen([qvsandbox.TOOL_PATH, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = open_fifo_for_writing(str(h.hostpath("/etc/gshadow")))
    try:
        h.sh(REWRITES[rewrite])
        os.write(fd, gshadow)
    finally:
        os.close(fd)
    out, err = p.communicate(timeout=60)

    assert p.returncode == 0, (p.returncode, err[-500:])
    assert err == b""
    if command == ["export"]:
        doc = json.loads(out)
        assert doc["Users"] == users
        assert doc["Groups"] == groups
    else:
        assert out.decode() == listing
    assert not h.exists(LOCK)


@pytest.mark.parametrize("command", [["export"], ["list", "--simple"]])
def test_lock_that_cannot_be_taken_is_a_fatal_stop(fresh_host, command):
    # A left-over directory at the lock path cannot be removed, so the lock
    # cannot be created: the run stops with status 2, the dated message and
    # a trace, and reads nothing.
    h = fresh_host
    h.sh(f"mkdir {LOCK} && touch -d '-30 seconds' {LOCK}")
    r = h.qv(command, timeout=30)
    assert r.returncode == 2, r.stderr
    assert r.stdout == b""
    assert re.match(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open /run/qv_roradere\.lck: File exists\ntrace:\n",
                    r.stderr), r.stderr[:300]
