#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with an unlocked
# gnome-keyring and a fresh HOME, and removes both afterwards. Without
# dbus-run-session or gnome-keyring-daemon the program still runs; its
# tests then skip.
set -u
program=$1
shift

home=$(mktemp -d "${TMPDIR:-/tmp}/tlw-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME=$home
export XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run
# No display: the keyring must never try to show an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export TLW_PRIVATE_KEYRING=1

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "run-with-keyring: dbus-run-session or gnome-keyring-daemon missing; keyring tests will skip" >&2
  "$program" "$@"
  exit $?
fi

# The daemon reads the password of the (new) login keyring from standard
# input and leaves it unlocked.
dbus-run-session -- bash -c '
  printf "tlw-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
    echo "run-with-keyring: gnome-keyring-daemon did not start; keyring tests will skip" >&2
  "$@"
' run-with-keyring "$program" "$@"
