#!/usr/bin/env bash
# Checks the systemd units as shipped with systemd-analyze verify, in a
# temporary root that holds the system's own units, the built program and
# the units: every unit must load, name an executable that exists and carry
# no setting that systemd does not know. Nothing is started.
#   units_test.sh PROGRAM SOURCE_DIR
# Exits 77 (skipped) without systemd-analyze, unless CI is set.
set -euo pipefail

program=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v systemd-analyze >/dev/null; then
  [[ -z ${CI:-} ]] || { echo "units_test: systemd-analyze is missing" >&2; exit 1; }
  echo "units_test: systemd-analyze is missing; skipped"
  exit 77
fi

root=$work/root
units=$root/usr/lib/systemd/system
mkdir -p "$root/usr/bin" "$units"
# The targets and services the units order themselves after.
cp -r /usr/lib/systemd/system/. "$units/"
cp "$program" "$root/usr/bin/orvel-server"
# The programs the units run besides it (merged /usr: /bin is /usr/bin).
ln -s usr/bin "$root/bin"
cp "$(readlink -f /bin/kill)" "$root/usr/bin/kill"
cp "$source"/packaging/*.service "$units/"

status=0
for unit in orvel-server.service orvel-server@test.service; do
  # The man page is not looked up: it is checked by the package test.
  if ! output=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1); then
    echo "units_test: $unit does not verify:" >&2
    status=1
  fi
  if [[ -n $output ]]; then
    echo "$output" >&2
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "units_test: all units verify"
exit "$status"
