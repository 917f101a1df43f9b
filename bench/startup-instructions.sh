#!/usr/bin/env bash
# Start-up cost in instructions: the callgrind totals of `orbika version` and
# `orbika --help` (dynamic loading, static initialisation and the command
# itself). Unlike wall time this is repeatable on a busy machine.
# Usage: bench/startup-instructions.sh [path/to/orbika]
set -euo pipefail
cd "$(dirname "$0")/.."
ORBIKA=${1:-build/release/src/orbika}
[ -x "$ORBIKA" ] || { echo "build the release preset first (cmake --build --preset release)"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing: run scripts/setup"; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for args in "version" "--help"; do
  # callgrind prints "Collected : N" on its log channel; the program's own
  # output is dropped.
  # shellcheck disable=SC2086
  total=$(HOME=$home valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-fd=3 \
    "$ORBIKA" $args 3>&1 >/dev/null 2>&1 | awk '/Collected :/ { print $NF }')
  [ -n "$total" ] || { echo "no callgrind total for: orbika $args"; exit 1; }
  printf '%-16s %12d instructions\n' "orbika $args" "$total"
done
