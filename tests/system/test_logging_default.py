"""Where the tool's log records go on a host, and what arrives there.

Each test lays out one host (a journal socket, a /dev/log socket or file, a
blocked /var/log directory, ...), runs the installed tool with a tiny valid
configuration and reads what its logger wrote: datagrams on sockets bound by
the test inside the host, or the log file.
"""

import base64
import re
import struct
import subprocess

import pytest

CONFIG = 'Groups = ["backup"]\n'
JOURNAL = "/run/systemd/journal/socket"
DEVLOG = "/dev/log"
VAR_LOG_FILE = "/var/log/qv_roradere/qv_roradere.log"
ROOT_HOME_FILE = "/root/logs/qv_roradere.log"
DATE_TIME = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
SYSLOG_STAMP = r"[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d"

# Binds a datagram socket inside the host, says READY, and when its standard
# input closes prints every datagram received, base64-encoded, one per line.
RECEIVER = r"""
import base64, os, select, socket, sys
path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
print("READY", flush=True)
got = []
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if s in r:
        got.append(s.recv(1 << 20))
    if sys.stdin in r:
        s.setblocking(False)
        try:
            while True:
                got.append(s.recv(1 << 20))
        except BlockingIOError:
            pass
        break
for d in got:
    print(base64.b64encode(d).decode())
"""


class Receiver:
    def __init__(self, host, path):
        self.proc = host.popen(["python3", "-c", RECEIVER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"READY\n"

    def collect(self):
        out, _ = self.proc.communicate(timeout=30)
        return [base64.b64decode(line) for line in out.split()]


def journal_fields(datagram):
    """The fields of one native journal datagram, in order."""
    fields, i = [], 0
    while i < len(datagram):
        nl = datagram.index(b"\n", i)
        line = datagram[i:nl]
        if b"=" in line:
            key, _, value = line.partition(b"=")
            fields.append((key.decode(), value.decode()))
            i = nl + 1
        else:
            (size,) = struct.unpack("<Q", datagram[nl + 1:nl + 9])
            fields.append((line.decode(), datagram[nl + 9:nl + 9 + size].decode()))
            i = nl + 9 + size + 1
    return fields


def configure(host):
    host.write("/etc/qv_roradere/config.ini", CONFIG)


def run_tool(host, debug=True, user=None):
    args = (["--debug"] if debug else []) + ["list", "--simple"]
    r = host.qv(args, user=user)
    assert r.returncode != 8, f"logging could not be set up: {r.stderr!r}"
    return r


def no_log_lines(r):
    text = r.stdout + r.stderr
    return b"[DEBUG]" not in text and b"[INFO]" not in text and b"Quorvel User Sync version" not in text


def test_journal_is_chosen_first_and_gets_five_fields(host):
    configure(host)
    journal = Receiver(host, JOURNAL)
    syslog = Receiver(host, DEVLOG)
    run_tool(host)
    entries = [journal_fields(d) for d in journal.collect()]
    assert syslog.collect() == []
    assert not host.exists("/var/log/qv_roradere")

    def entry(prio, msg):
        return [("PRIORITY", prio), ("MESSAGE", msg), ("DOCUMENTATION", "man:qv_roradere(8)"),
                ("SYSLOG_FACILITY", "1"), ("SYSLOG_IDENTIFIER", "QuorvelRoraDere")]

    assert entries, "nothing reached the journal"
    assert entries[0] == entry("7", "logger initialized of type *logging.SystemDLogger with prefix QuorvelRoraDere")
    assert entries[1][:1] == [("PRIORITY", "6")]
    assert re.fullmatch(r"main: Quorvel User Sync version \S.*", entries[1][1][1])
    assert entries[1][2:] == entry("6", "")[2:]
    messages = [dict(e)["MESSAGE"] for e in entries]
    assert any(m.startswith("main: Initialized with args:\n") for m in messages)
    for e in entries:
        assert [k for k, _ in e] == ["PRIORITY", "MESSAGE", "DOCUMENTATION", "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER"]


def test_journal_without_debug_gets_no_debug_entries(host):
    configure(host)
    journal = Receiver(host, JOURNAL)
    run_tool(host, debug=False)
    entries = [dict(journal_fields(d)) for d in journal.collect()]
    assert entries, "the version line reaches the journal"
    assert all(e["PRIORITY"] != "7" for e in entries)
    assert re.fullmatch(r"main: Quorvel User Sync version \S.*", entries[0]["MESSAGE"])


@pytest.mark.parametrize("debug", [True, False])
def test_syslog_when_dev_log_is_a_socket(host, debug):
    configure(host)
    syslog = Receiver(host, DEVLOG)
    run_tool(host, debug=debug)
    lines = [d.decode() for d in syslog.collect()]
    assert lines, "nothing reached syslog"
    pattern = re.compile(r"<(\d+)>" + SYSLOG_STAMP + r" QuorvelRoraDere\[(\d+)\]: (.*)\n", re.S)
    parsed = [pattern.fullmatch(line) for line in lines]
    assert all(parsed), lines
    assert len({m.group(2) for m in parsed}) == 1, "all records come from the one process"
    records = [(int(m.group(1)), m.group(3)) for m in parsed]
    version = [r for r in records if r[1].startswith("main: Quorvel User Sync version ")]
    assert version and version[0][0] == 14
    if debug:
        assert records[0] == (15, "logger initialized of type *logging.SyslogLogger with prefix QuorvelRoraDere")
        assert any(p == 15 and m.startswith("main: Initialized with args:\n") for p, m in records)
    else:
        assert all(p != 15 for p, _ in records)
    assert not host.exists("/var/log/qv_roradere")


@pytest.mark.parametrize("devlog", ["missing", "regular file"])
def test_var_log_file_when_no_socket_service(host, devlog):
    configure(host)
    if devlog == "regular file":
        host.sh("touch /dev/log")
    run_tool(host)
    run_tool(host, debug=False)
    st = host.hostpath(VAR_LOG_FILE).stat()
    assert st.st_mode & 0o7777 == 0o600
    lines = host.read(VAR_LOG_FILE).decode().splitlines()
    debug_head = re.compile(DATE_TIME + r" (/\S+/logging/stdlogger\.cpp:\d+): QuorvelRoraDere \[(\w+)\] (.*)")
    plain_head = re.compile(DATE_TIME + r" QuorvelRoraDere \[(\w+)\] (.*)")
    first = debug_head.fullmatch(lines[0])
    assert first, lines[0]
    assert first.group(2, 3) == ("DEBUG",
                                 "logger initialized of type *logging.FileLogger with prefix QuorvelRoraDere ")
    # Both runs appended: the debug run's lines (with the back end's source
    # location), then the plain run's, which has no debug lines.
    versions = [i for i, line in enumerate(lines) if "[INFO] main: Quorvel User Sync version " in line]
    assert len(versions) == 2
    assert debug_head.fullmatch(lines[versions[0]]).group(2) == "INFO"
    second_run = lines[versions[1]:]
    assert plain_head.fullmatch(second_run[0]).group(1) == "INFO"
    assert all("[DEBUG]" not in line for line in second_run)
    locations = {m.group(1) for m in map(debug_head.fullmatch, lines[:versions[1]]) if m}
    assert len(locations) == 1, "every line shows the back end's own rendering step"
    assert not host.exists(ROOT_HOME_FILE)


@pytest.mark.parametrize("user", [None, "alice"])
def test_home_file_of_the_effective_user_when_var_log_is_blocked(host, user):
    configure(host)
    host.sh("useradd -m alice && touch /var/log/qv_roradere")
    r = run_tool(host, user=user)
    text = host.read(ROOT_HOME_FILE).decode()
    assert re.search(r"^" + DATE_TIME + r" \S+: QuorvelRoraDere \[INFO\] main: Quorvel User Sync version ", text,
                     re.M), text
    assert host.hostpath(ROOT_HOME_FILE).stat().st_mode & 0o7777 == 0o600
    assert not host.exists("/home/alice/logs")
    assert no_log_lines(r)


def test_standard_streams_discard_when_nothing_is_usable(host):
    configure(host)
    host.sh("touch /var/log/qv_roradere && touch /root/logs")
    r = run_tool(host)
    assert no_log_lines(r), (r.stdout, r.stderr)
    files = host.sh("find /var/log /root -type f").stdout.decode().split()
    assert sorted(files) == ["/root/logs", "/var/log/qv_roradere"]
    assert host.read("/root/logs") == b"" and host.read("/var/log/qv_roradere") == b""
