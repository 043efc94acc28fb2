#!/bin/sh
# The demo, from a fresh clone on Debian 12, as root: installs dependencies,
# builds the tool and runs it on a simulated host in the host sandbox.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
exec /usr/bin/python3 scripts/demo.py
