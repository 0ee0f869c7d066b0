#!/usr/bin/env bash
# scripts/setup where it cannot install: no sudo, or sudo that wants a password with no terminal,
# or apt-get failing. Runs the script on a PATH of stubs (Linux, one package reported missing,
# an unprivileged user), so nothing is installed and the machine's own rights do not matter.
set -u
setup=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in bash grep cat; do ln -s "$(command -v "$tool")" "$stubs/$tool"; done
printf '#!/bin/sh\necho Linux\n' >"$stubs/uname"  # the apt-get branch, on macOS too
printf '#!/bin/sh\n[ "$3" = cowsay ] && exit 1; printf "install ok installed"\n' >"$stubs/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$stubs/id"
printf '#!/bin/sh\necho "E: Could not open lock file - open (13: Permission denied)" >&2; exit 100\n' >"$stubs/apt-get"
chmod +x "$stubs"/*
failures=0
expect() {  # expect NAME STATUS EXPECTED-STDERR [STDOUT]
  if [ "$status" != "$2" ] || [ "$errors" != "$3" ] || [ "$output" != "${4:-}" ]; then
    printf 'FAILED: %s\n  status %s, stderr:\n%s\n  stdout:\n%s\n' "$1" "$status" "$errors" "$output"
    failures=$((failures + 1))
  fi
}
run() {
  output=$(PATH=$stubs QUORELWATCH_EXTRA_PACKAGES=cowsay "$stubs/bash" "$setup" 2>"$stubs/err" </dev/null)
  status=$?
  errors=$(cat "$stubs/err")
}

run
expect "no sudo" 1 "setup: missing packages: cowsay
setup: there is no sudo here to install them; as root, run: apt-get install --no-install-recommends cowsay"

printf '#!/bin/sh\n[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\nexit 1\n' >"$stubs/sudo"
chmod +x "$stubs/sudo"
run
expect "sudo with a password, no terminal" 1 "setup: missing packages: cowsay; sudo needs a password and there is no terminal to ask on, so run: sudo apt-get install --no-install-recommends cowsay"

printf '#!/bin/sh\n[ "$1" = -n ] && exit 0\nexec "$@"\n' >"$stubs/sudo"
run
expect "apt-get without rights" 1 "E: Could not open lock file - open (13: Permission denied)
setup: installing failed (see apt's messages above); the command is: sudo apt-get install --no-install-recommends cowsay" \
  "installing: cowsay (apt-get, with sudo)"
exit $((failures > 0))
