#!/usr/bin/env bash
# Runs a test program in a desktop session of its own without a display
# (scripts/run-desktop-session: a private D-Bus session and a fresh HOME,
# both gone afterwards, the keyring daemon with them) with an unlocked
# gnome-keyring. Without gnome-keyring-daemon the program still runs; its
# tests then skip.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# The keyring must never try to show an unlock prompt: no display.
export TLW_PRIVATE_KEYRING=1

# The daemon reads the password of the (new) login keyring from standard
# input and leaves it unlocked.
# shellcheck disable=SC2016 # expanded by the inner shell
exec "$here/../../scripts/run-desktop-session" --no-display bash -c '
  if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "run-with-keyring: gnome-keyring-daemon missing; keyring tests will skip" >&2
  elif ! printf "tlw-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "run-with-keyring: gnome-keyring-daemon did not start; keyring tests will skip" >&2
  fi
  "$@"
' run-with-keyring "$@"
