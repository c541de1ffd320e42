#!/bin/sh
# The daemon's systemd units as an operator gets them: the daemon's part of the project is
# installed into a temporary prefix with `cmake --install`, and systemd's own checker reads the
# installed units.
#
#   daemon_units_test.sh verify CMAKE BUILD_DIR
#     both units name the installed daemon, and `systemd-analyze verify` accepts each of them
#     with no output at all (any warning fails)
#   daemon_units_test.sh security CMAKE BUILD_DIR
#     `systemd-analyze security --offline=yes` rates the system unit's exposure 3.0 or lower,
#     so that hardening dropped by mistake fails
#
# Exits 77 (skipped) when systemd-analyze is missing, and for `security` when it is too old to
# judge a unit file offline.
set -eu

mode=$1 cmake_command=$2 build_dir=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is missing: skipped"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-units-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
if ! "$cmake_command" --install "$build_dir" --prefix "$prefix" --component daemon \
    >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install --component daemon"
  exit 1
fi
system_unit="$prefix/lib/systemd/system/zorventis-agentd.service"
user_unit="$prefix/lib/systemd/user/zorventis-agentd.service"
# A user's service manager needs a runtime directory of its own, even to check a file.
mkdir -m 0700 "$tmp/run"

status=0
fail() { echo "FAIL: $*"; status=1; }

case "$mode" in
verify)
  for unit in "$system_unit" "$user_unit"; do
    if [ ! -f "$unit" ]; then
      fail "$unit was not installed"
      continue
    fi
    mode_bits=$(stat -c %a "$unit")
    [ "$mode_bits" = 644 ] || fail "$unit has mode $mode_bits, not 644"
    if grep -nE '@[A-Za-z_]+@' "$unit"; then fail "$unit keeps a placeholder"; fi
    # Secrets reach the daemon through a file only its owner reads, never a drop-in's line.
    grep -qE '^EnvironmentFile=-(/etc|%E)/zorventis-agent/environment$' "$unit" ||
      fail "$unit names no private environment file"
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    case "$exec_start" in
      "$prefix/bin/zorventis-agentd "*) ;;
      *) fail "$unit starts \"$exec_start\", not the daemon installed in the prefix" ;;
    esac
    if [ "$unit" = "$system_unit" ]; then
      set -- verify "$unit"
    else
      set -- --user verify "$unit"
    fi
    rc=0
    out=$(XDG_RUNTIME_DIR="$tmp/run" systemd-analyze "$@" 2>&1) || rc=$?
    if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
      printf '%s\n' "$out"
      fail "systemd-analyze $* exited $rc with the output above"
    else
      echo "ok: systemd-analyze $* (no output)"
    fi
  done
  ;;
security)
  if ! systemd-analyze --help 2>/dev/null | grep -q -- '--offline'; then
    echo "systemd-analyze cannot judge a unit file offline: skipped"
    exit 77
  fi
  rc=0
  out=$(systemd-analyze security --offline=yes --threshold=30 "$system_unit" 2>&1) || rc=$?
  printf '%s\n' "$out" | tail -n 1
  [ "$rc" -eq 0 ] || fail "the system unit's exposure is above 3.0 (exit $rc)"
  ;;
*)
  echo "usage: daemon_units_test.sh verify|security CMAKE BUILD_DIR" >&2
  exit 2
  ;;
esac
exit "$status"
