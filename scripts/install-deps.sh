#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the
# demo use. Idempotent; needs root. Services shipped by the packages (sshd)
# are not started: the tests start their own, inside sandboxed hosts.
set -eu
# clang-16 with its runtime libraries (libFuzzer, sanitizers) and llvm-16
# (llvm-symbolizer) build and run the fuzz targets.
# dpkg-dev and file make the Debian package (dpkg-shlibdeps, dpkg-buildflags);
# lintian, man-db, systemd (systemd-analyze) and bash-completion check it.
PKGS="build-essential cmake pkg-config git clang-format
  clang-16 libclang-rt-16-dev llvm-16
  libssh-dev nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libtomlplusplus-dev
  libre2-dev libfmt-dev libcli11-dev uuid-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest
  passwd login openssh-server openssh-client util-linux iproute2 procps
  dpkg-dev file lintian man-db systemd bash-completion"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing:$missing"
# Keep package scripts from starting services on this machine.
policy=/usr/sbin/policy-rc.d
added_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  added_policy=1
fi
trap '[ -n "$added_policy" ] && rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing < /dev/null
