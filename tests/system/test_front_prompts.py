"""The user-name and password prompts of the installed tool, through a pipe
and through a pseudo-terminal, driven with the change-password command on
a backup user of a sandboxed host."""

import fcntl
import os
import subprocess
import termios
import time
import warnings

import pytest

import qvsandbox

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # checks a stored hash; no other module does that here

CONFIG = "/etc/qv_roradere/config.ini"
GOOD = 'Groups = ["bkusers"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'
UNAME_PROMPT = b"No username provided.\nPlease enter a username: "


def confirm(name):
    return (b"\nWill use username '" + name + b"'. Is this correct?\n"
            b"(Enter to accept, 'n' or CTRL-c to quit)\n")


@pytest.fixture
def site(host):
    host.write(CONFIG, GOOD)
    host.sh("groupadd bkusers && groupadd bkadmin && useradd -m -G bkusers bk1 && echo bk1:Old-Pw-1 | chpasswd")
    return host


def shadow_hash(host, name):
    for line in host.read("/etc/shadow").decode().splitlines():
        f = line.split(":")
        if f[0] == name:
            return f[1]
    raise KeyError(name)


@pytest.mark.parametrize("typed,status,stdout,stderr", [
    # Declined: ends at once, nothing more is printed.
    (b"bk1\nn\n", 64, UNAME_PROMPT + confirm(b"bk1"), b""),
    (b"bk1\nNo thanks\n", 64, UNAME_PROMPT + confirm(b"bk1"), b""),
    # Standard input closed before a name, or a name without line break.
    (b"", 64, UNAME_PROMPT, b"ERROR: end of input before a line break\n"),
    (b"bk1", 64, UNAME_PROMPT, b"ERROR: end of input before a line break\n"),
    # Accepted (empty answer, or input closed at the confirmation), but no
    # such backup user: its own message on standard output.
    (b"nosuch\n\n", 128, UNAME_PROMPT + confirm(b"nosuch") + b"user does not exist\n", b""),
    (b"root\n", 128, UNAME_PROMPT + confirm(b"root") + b"user does not exist\n", b""),
])
def test_user_name_prompt_through_a_pipe(site, typed, status, stdout, stderr):
    before = shadow_hash(site, "bk1")
    r = site.qv(["chpass", "--local"], input=typed)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    assert shadow_hash(site, "bk1") == before


def test_password_prompt_needs_a_terminal(site):
    before = shadow_hash(site, "bk1")
    # Accepted name, then the password prompt on a pipe fails.
    r = site.qv(["chpass", "--local"], input=b"bk1\ny\nNew-Pw-1\nNew-Pw-1\n")
    assert r.returncode == 64
    assert r.stdout.startswith(UNAME_PROMPT + confirm(b"bk1") + b"No password provided for user 'bk1'\n")
    assert r.stderr.startswith(b"ERROR: ")
    r = site.qv(["chpass", "--local", "-u", "bk1"], input=b"New-Pw-1\nNew-Pw-1\n")
    assert r.returncode == 64
    assert shadow_hash(site, "bk1") == before


def wait_echo_off(fd, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while termios.tcgetattr(fd)[3] & termios.ECHO:
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def test_password_prompt_through_a_terminal(site):
    master, slave = os.openpty()
    try:
        p = site.popen([qvsandbox.TOOL_PATH, "chpass", "--local", "-u", "bk1"], stdin=slave,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not wait_echo_off(slave, p):
            out, err = p.communicate(timeout=60)
            pytest.fail(f"no password prompt: {p.returncode} {out!r} {err!r}")
        # Everything is typed while echo is off: a mismatch, then a match.
        os.write(master, b"First-Pw-1\nOther-Pw-2\nGood-Pw-42\nGood-Pw-42\n")
        out, err = p.communicate(timeout=60)
        fcntl.fcntl(master, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            shown = os.read(master, 65536)
        except BlockingIOError:
            shown = b""
    finally:
        os.close(master)
        os.close(slave)
    assert p.returncode == 0, (out, err)
    ask = b"\nNew password (will not print): \nPlease confirm the new password: \n"
    assert out == (b"No password provided for user 'bk1'\n" + ask
                   + b"Passwords do not match; please try again or use ctrl-c to quit.\n" + ask
                   + b"Passwords match.\nPassword for user 'bk1' changed successfully.\n")
    assert b"Pw" not in shown, shown
    h = shadow_hash(site, "bk1")
    assert crypt.crypt("Good-Pw-42", h) == h


def test_create_ignores_a_bare_user_name_and_reports_an_existing_user(site):
    # The bare word is no user name: the name is prompted for.
    r = site.qv(["create", "--local", "bk1"], input=b"")
    assert (r.returncode, r.stdout) == (64, UNAME_PROMPT)
    # An existing account: the error's text on standard output, no "ERROR: ".
    for argv in (["create", "--local", "-u", "bk1"], ["create", "--local", "-u", "root", "--passwd=x"]):
        r = site.qv(argv, input=b"")
        assert (r.returncode, r.stdout, r.stderr) == (128, b"user already exists\n", b""), argv
