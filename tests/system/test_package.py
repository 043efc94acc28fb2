"""The Debian package, as an operator meets it.

The package is built once with packaging/build-deb.sh (a Release build in
build-deb/; QV_DEB names a ready .deb instead), checked with lintian, and
installed with dpkg -i into sandboxed hosts whose /usr, /var/lib and
/var/cache are private overlays, so that neither dpkg nor the package's
scripts and triggers touch the machine. There it is used as installed: the
set-user-ID program by group members, the service's command as the unit runs
it, the manual page, the shell completion; and dpkg --purge must leave
nothing behind but the group.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

import qvsandbox

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = "qv-roradere"
PROGRAM = "/usr/sbin/qv_roradere"
CONFIG = "/etc/qv_roradere/config.ini"
GROUP = "qvroradere"
UNIT_DIR = "/lib/systemd/system"
SERVICE = "qv-roradere-sync.service"
TIMER = "qv-roradere-sync.timer"
LOG_FILE = "/var/log/qv_roradere/qv_roradere.log"
OVERLAYS = ("/usr", "/var/lib", "/var/cache")
# systemd's PATH for system services.
UNIT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The exposure score systemd-analyze gives the hardened service (2.9 now);
# a change that opens the sandbox up beyond this fails.
MAX_EXPOSURE = 3.0


@pytest.fixture(scope="module")
def deb():
    given = os.environ.get("QV_DEB")
    if given:
        return pathlib.Path(given)
    r = subprocess.run([str(REPO / "packaging" / "build-deb.sh")], cwd=REPO, capture_output=True, text=True,
                       timeout=3600)
    if r.returncode != 0:
        pytest.fail(f"build-deb.sh exited {r.returncode}:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    path = pathlib.Path(r.stdout.strip().splitlines()[-1])
    assert path.suffix == ".deb" and path.is_file(), r.stdout[-2000:]
    return path


def install(h, deb_path):
    """dpkg -i inside the host; the declared dependencies that the host lacks
    come from apt-get."""
    shutil.copy(deb_path, h.hostpath("/root/package.deb"))
    r = h.run(["dpkg", "-i", "/root/package.deb"], env={"DEBIAN_FRONTEND": "noninteractive"})
    if r.returncode != 0:
        fix = h.run(["apt-get", "-y", "-q", "--no-install-recommends", "-f", "install"],
                    env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=600)
        assert fix.returncode == 0, (r.stdout + r.stderr + fix.stdout + fix.stderr).decode(errors="replace")
    status = h.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.decode()
    assert status == "install ok installed", (r.stdout + r.stderr).decode(errors="replace")
    h.sh("rm /root/package.deb")


@pytest.fixture(scope="module")
def installed(deb):
    with qvsandbox.Host("qvpkg", overlays=OVERLAYS) as h:
        install(h, deb)
        yield h


def unit_settings(h, unit):
    """The [Service] (or [Timer]) settings of an installed unit file."""
    section, settings = None, {}
    for line in h.read(f"{UNIT_DIR}/{unit}").decode().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings[(section, key.strip())] = value.strip()
    return settings


def test_lintian_reports_no_errors(deb):
    r = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                       timeout=900)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout + r.stderr
    assert "error" not in r.stderr.lower(), r.stderr


def test_control_fields_declare_linked_libraries_and_account_tools(deb):
    fields = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Depends", "Section"], capture_output=True,
                            text=True, check=True).stdout
    depends = {d.split()[0] for d in re.search(r"^Depends: (.*)$", fields, re.M).group(1).split(", ")}
    # Libraries found by dpkg-shlibdeps in the linked program, plus the tools
    # it runs and the one postinst runs.
    for name in ("libc6", "libstdc++6", "libssh-4", "libsystemd0", "passwd", "openssh-client", "adduser"):
        assert name in depends, fields
    assert f"Package: {PACKAGE}" in fields and "Section: admin" in fields


@pytest.mark.parametrize("path, owner, mode", [
    (PROGRAM, f"root:{GROUP}", "4750"),
    ("/etc/qv_roradere", "root:root", "755"),
    (CONFIG, "root:root", "644"),
    (f"{UNIT_DIR}/{SERVICE}", "root:root", "644"),
    (f"{UNIT_DIR}/{TIMER}", "root:root", "644"),
    ("/usr/share/man/man8/qv_roradere.8.gz", "root:root", "644"),
    ("/usr/share/bash-completion/completions/qv_roradere", "root:root", "644"),
    ("/usr/share/doc/qv-roradere/copyright", "root:root", "644"),
    ("/usr/share/doc/qv-roradere/changelog.gz", "root:root", "644"),
    *[(f"/usr/share/doc/qv-roradere/examples/config.{s}", "root:root", "644") for s in ("json", "toml", "xml", "yaml")],
])
def test_installed_file_owner_and_mode(installed, path, owner, mode):
    got = installed.run(["stat", "-c", "%U:%G %a", path]).stdout.decode().strip()
    assert got == f"{owner} {mode}"


def test_program_mode_is_a_file_mode_override_on_a_system_group(installed):
    override = installed.run(["dpkg-statoverride", "--list", PROGRAM]).stdout.decode().split()
    assert override == ["root", GROUP, "4750", PROGRAM]
    gid = int(installed.run(["getent", "group", GROUP]).stdout.decode().split(":")[2])
    assert gid < 1000, "the group is no system group"
    conffiles = installed.run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout.decode()
    assert CONFIG in conffiles
    # Enabled at installation, as Debian does with the units it ships.
    link = installed.hostpath(f"/etc/systemd/system/timers.target.wants/{TIMER}")
    assert os.readlink(link) == f"{UNIT_DIR}/{TIMER}"


def test_only_members_of_the_group_run_the_program(installed):
    h = installed
    # The installed configuration names the admin group backup-admins.
    h.sh(f"groupadd -f backup-admins\n"
         f"useradd -M -G {GROUP},backup-admins alice\n"
         f"useradd -M -G backup-admins bob\n"
         f"useradd -M -G {GROUP} carol\n")
    cases = [
        ("alice", 0, b"USERS:\n"),  # may execute it, and is an administrator
        ("bob", 126, b""),  # administrator, but outside the group: the kernel refuses
        ("carol", 32, b"You are not in one of the authorized groups"),  # may execute it, has no right
    ]
    for user, status, out in cases:
        # Through a shell, as a login would: straight from setpriv the exec
        # would still hold root's capabilities and pass the mode check.
        r = h.run(["/bin/sh", "-c", 'exec "$0" "$@"', PROGRAM, "list", "--simple"], user=user)
        assert r.returncode == status, (user, r.stdout, r.stderr)
        assert r.stdout.startswith(out), (user, r.stdout)


def test_service_command_runs_as_the_unit_runs_it(installed):
    h = installed
    s = unit_settings(h, SERVICE)
    argv = shlex.split(s[("Service", "ExecStart")])
    assert argv[0] == PROGRAM
    # What this sandbox can apply of the unit: its working directory, umask,
    # no new privileges, the capability bounding set, systemd's environment.
    caps = ",".join("+" + c.lower().removeprefix("cap_") for c in s[("Service", "CapabilityBoundingSet")].split())
    assert s[("Service", "NoNewPrivileges")] == "yes"
    line = (f"cd {shlex.quote(s[('Service', 'WorkingDirectory')])} && umask {s[('Service', 'UMask')]} && "
            f"exec env -i PATH={UNIT_PATH} setpriv --no-new-privs --inh-caps=-all --bounding-set=-all,{caps} -- "
            + shlex.join(argv))
    h.sh(f"rm -f {LOG_FILE}")
    r = h.run(["/bin/sh", "-c", line])
    log = h.read(LOG_FILE).decode() if h.exists(LOG_FILE) else ""
    assert "main: Quorvel User Sync version" in log, log
    assert r.returncode == 0, (r.stdout, r.stderr, log)
    # No peer in the installed configuration: nothing to fetch, and done.
    assert "User 'root' synchronized." in log, log


def test_unit_files_verify_and_the_service_stays_hardened(installed):
    units = [f"{UNIT_DIR}/{SERVICE}", f"{UNIT_DIR}/{TIMER}"]
    r = installed.run(["systemd-analyze", "verify", *units])
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b"", (r.stdout, r.stderr)
    r = installed.run(["systemd-analyze", "security", "--offline=true", "--no-pager", units[0]])
    m = re.search(rb"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
    assert m, (r.stdout, r.stderr)
    assert float(m.group(1)) <= MAX_EXPOSURE, r.stdout.decode()
    timer = unit_settings(installed, TIMER)
    assert timer[("Timer", "RandomizedDelaySec")] and timer[("Install", "WantedBy")] == "timers.target"


def rendered_manual(h):
    # Long lines and no hyphenation, so that no option name is broken.
    env = {"MANWIDTH": "250", "MANROFFOPT": "-rHY=0"}
    r = h.run(["man", "--warnings", "-E", "UTF-8", "-P", "cat", "qv_roradere"], env=env)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    text = r.stdout.decode().replace("\u2010", "-").replace("\u2212", "-")
    return re.sub(r"\s+", " ", text)


def test_manual_page_renders_and_covers_the_interface(installed):
    h = installed
    text = rendered_manual(h)
    assert text.startswith("QV_RORADERE(8)") and " NAME qv_roradere - " in text
    # Every option the program's help shows, for itself and each command.
    helps = [h.run([PROGRAM, "--help"]).stdout.decode()]
    commands = ["create", "delete", "chpass", "list", "sync", "drift", "export"]
    helps += [h.run([PROGRAM, c, "--help"]).stdout.decode() for c in commands]
    shown = set()
    for t in helps:
        shown |= set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])\b", t))
    assert {"--user", "--passwd", "--no-delete", "--sort-id", "-V"} <= shown, helps[0]
    hidden = {"--debug", "-d", "--local", "--all"}
    wanted = shown | hidden | set(commands) | {
        "VAZEDAR_CFG", "VAZEDAR_DEBUG", "VAZEDAR_LOCAL", "VAZEDAR_USER", "VAZEDAR_PASSWD", "VAZEDAR_DRY_RUN",
        CONFIG, "/run/qv_roradere.lck", LOG_FILE, "/root/logs/qv_roradere.log", GROUP, TIMER,
        "/usr/share/doc/qv-roradere/examples/",
    }
    missing = sorted(w for w in wanted if not re.search(rf"(?<![\w-]){re.escape(w)}(?![\w-])", text))
    assert missing == []
    statuses = re.search(r" EXIT STATUS (.*?) CONFIGURATION ", text).group(1)
    for status in ("0", "1", "2", "3", "4", "5", "8", "16", "32", "64", "128"):
        assert re.search(rf"(^| ){status} ", statuses), status


GLOBAL_OPTIONS = {"-v", "--version", "-V", "--detail", "-d", "--debug", "-h", "--help"}
# (words on the line, the last being completed; expected candidates)
COMPLETION_CASES = [
    (["qv_roradere", ""], {"create", "delete", "chpass", "list", "sync", "drift"}),
    (["qv_roradere", "ch"], {"chpass"}),
    (["qv_roradere", "ex"], set()),  # export is for the peers, never offered
    (["qv_roradere", "-"], GLOBAL_OPTIONS),
    (["qv_roradere", "--d"], {"--detail", "--debug"}),
    (["qv_roradere", "create", "--"],
     {"--user", "--passwd", "--passwd=", "--local", "--version", "--detail", "--debug", "--help"}),
    (["qv_roradere", "d", "--p"], {"--purge"}),
    (["qv_roradere", "list", "--s"], {"--sort-id", "--simple"}),
    (["qv_roradere", "-d", "li"], {"list"}),
    (["qv_roradere", "chpass", "-u", "ro"], {"root"}),
    (["qv_roradere", "chpass", "--user", "=", "ro"], {"root"}),
    (["qv_roradere", "-u", "root", "cr"], {"create"}),
    (["qv_roradere", "create", "--passwd", "=", ""], set()),
    (["qv_roradere", "sync", "--h"], {"--help"}),
    (["qv_roradere", "export", ""], GLOBAL_OPTIONS),  # no options of its own
    (["qv_roradere", "unknown", ""], set()),
    (["qv_roradere", "--", ""], set()),
]


def test_bash_completion_through_the_loader(installed):
    # bash-completion's own loader finds the file by the command's name.
    script = ["source /usr/share/bash-completion/bash_completion",
              "__load_completion qv_roradere || exit 3",
              "spec=$(complete -p qv_roradere) || exit 4",
              'func=${spec#*-F }; func=${func%% *}']
    for words, _ in COMPLETION_CASES:
        line = " ".join(words)
        script += [f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})",
                   f"COMP_CWORD={len(words) - 1}; COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}",
                   "COMPREPLY=()",
                   '"$func" qv_roradere "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"',
                   "printf '%s ' \"${COMPREPLY[@]}\"; echo '|'"]
    r = installed.run(["bash", "-c", "\n".join(script)])
    assert r.returncode == 0, r.stderr
    results = r.stdout.decode().split("|\n")[:-1]
    assert len(results) == len(COMPLETION_CASES), r.stdout
    for (words, want), got in zip(COMPLETION_CASES, results):
        assert set(got.split()) == want, words


def snapshot(h):
    """Every path below the trees a package and its scripts can write."""
    trees = ["/usr", "/etc", "/var/lib", "/var/cache", "/var/log", "/var/mail", "/var/spool", "/opt", "/srv",
             "/home", "/root", "/run"]
    r = h.run(["find", *trees], timeout=300)
    return set(r.stdout.decode(errors="surrogateescape").splitlines())


def test_purge_leaves_only_the_group(deb):
    with qvsandbox.Host("qvpurge", overlays=OVERLAYS) as h:
        before = snapshot(h)
        install(h, deb)
        # A run as root makes the log directory the purge must take away.
        r = h.run([PROGRAM, "list", "--simple"])
        assert r.returncode == 0, r.stderr
        assert h.exists(LOG_FILE)
        r = h.run(["dpkg", "--purge", PACKAGE], env={"DEBIAN_FRONTEND": "noninteractive"})
        assert r.returncode == 0, (r.stdout + r.stderr).decode(errors="replace")
        after = snapshot(h)

        assert h.run(["dpkg-query", "-W", PACKAGE]).returncode != 0
        assert sorted(before - after) == []  # nothing that was there before has gone
        # dpkg's own log and database files, the manual page index that
        # man-db's trigger rebuilds and addgroup's lock file are the
        # system's, not the package's.
        system = re.compile(r"^/var/log/(dpkg|apt)\b|^/var/lib/dpkg/|^/var/cache/man/|^/run/adduser$")
        left = sorted(p for p in after - before if not system.match(p))
        assert left == [], left
        assert h.run(["dpkg-statoverride", "--list", PROGRAM]).returncode == 1
        # Policy: the system group stays, files may still belong to it.
        assert h.run(["getent", "group", GROUP]).returncode == 0
