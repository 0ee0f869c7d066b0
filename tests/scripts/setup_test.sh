#!/usr/bin/env bash
# scripts/setup where it cannot install: no sudo, or sudo that wants a password with no terminal,
# or apt-get failing. Runs the script on a PATH of stubs (Linux, one package reported missing,
# an unprivileged user), so nothing is installed and the machine's own rights do not matter.
set -u
setup=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in bash grep cat sleep; do ln -s "$(command -v "$tool")" "$stubs/$tool"; done
printf '#!/bin/sh\necho Linux\n' >"$stubs/uname"  # the apt-get branch, on macOS too
# shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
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

# shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
printf '#!/bin/sh\n[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\nexit 1\n' >"$stubs/sudo"
chmod +x "$stubs/sudo"
run
expect "sudo with a password, no terminal" 1 "setup: missing packages: cowsay; sudo needs a password and there is no terminal to ask on, so run: sudo apt-get install --no-install-recommends cowsay"

# shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
printf '#!/bin/sh\n[ "$1" = -n ] && exit 0\nexec "$@"\n' >"$stubs/sudo"
run
expect "apt-get without rights" 1 "E: Could not open lock file - open (13: Permission denied)
setup: installing failed (see apt's messages above); the command is: sudo apt-get install --no-install-recommends cowsay" \
  "installing: cowsay (apt-get, with sudo)"

# Another apt-get at work: it is waited for, said once, and apt-get is given the lock's timeout.
# The holder (a shell named apt-get) runs until the wait has been said, however slow the machine.
if [ -d /proc/self ]; then
  held=$(mktemp -d)
  cp "$(command -v bash)" "$held/apt-get"
  # shellcheck disable=SC2016 # the holder's script, expanded when it runs
  "$held/apt-get" -c 'while ! [ -e "$0" ]; do sleep 0.05; done' "$held/release" &
  holder=$!
  # shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
  printf '#!/bin/sh\n[ "$1 $2" = "-o DPkg::Lock::Timeout=600" ] || { echo "no lock timeout: $*" >&2; exit 100; }\n' >"$stubs/apt-get"
  PATH=$stubs QUORELWATCH_EXTRA_PACKAGES=cowsay "$stubs/bash" "$setup" >"$held/out" 2>"$stubs/err" </dev/null &
  waiting=$!
  for _ in $(seq 1200); do
    grep -q "waiting for the package lock" "$stubs/err" && break
    sleep 0.05
  done
  touch "$held/release"
  wait "$waiting"
  status=$?
  output=$(cat "$held/out")
  errors=$(cat "$stubs/err")
  expect "a held package lock" 0 "setup: waiting for the package lock, which apt-get (pid $holder) holds (up to 10 minutes)" \
    "installing: cowsay (apt-get, with sudo)"
  wait "$holder"
  rm -rf "$held"
else
  echo "setup_test: skipped the held package lock: no /proc here to see another apt-get in"
fi

# Every package installed, with dpkg-query writing on after the status (as it would for a pattern
# that matches many): setup reads its answer whole, so nothing counts as missing and nothing is
# installed, where a reader that stops at the first match would leave the writer to die of SIGPIPE.
# shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
printf '#!/bin/sh\nprintf "install ok installed\\n"\ni=0\nwhile [ $i -lt 4000 ]; do printf "%%0100d\\n" 0; i=$((i + 1)); done\n' >"$stubs/dpkg-query"
output=$(PATH=$stubs QUORELWATCH_EXTRA_PACKAGES='' "$stubs/bash" "$setup" 2>"$stubs/err" </dev/null)
status=$?
errors=$(cat "$stubs/err")
expect "every package installed, dpkg-query writing on" 0 ""

# No package manager at all: fine when nothing is missing, named when something is.
bare=$(mktemp -d)
trap 'rm -rf "$stubs" "$bare"' EXIT
for tool in bash grep cat; do ln -s "$(command -v "$tool")" "$bare/$tool"; done
cp "$stubs/uname" "$stubs/id" "$bare/"
for tool in cmake make python3 pkg-config ruby mandoc groff col mosquitto mosquitto_sub openssl; do printf '#!/bin/sh\nexit 0\n' >"$bare/$tool"; done
# A compiler that finds every header but GoogleTest's when asked to. It reads all of its input,
# as a compiler does: the script's pipe into it must never meet a reader that has gone.
# shellcheck disable=SC2016 # a stub's script, expanded when the stub runs
printf '#!/bin/sh\ninput=$(cat)\ncase $input in *gtest/gtest.h*) [ -n "${NO_GTEST:-}" ] && exit 1 ;; esac\nexit 0\n' >"$bare/c++"
chmod +x "$bare"/*
output=$(PATH=$bare QUORELWATCH_EXTRA_PACKAGES='' "$bare/bash" "$setup" 2>"$bare/err" </dev/null)
status=$?
errors=$(cat "$bare/err")
expect "no apt-get, nothing missing" 0 ""
output=$(NO_GTEST=1 PATH=$bare QUORELWATCH_EXTRA_PACKAGES='' "$bare/bash" "$setup" 2>"$bare/err" </dev/null)
status=$?
errors=$(cat "$bare/err")
expect "no apt-get, GoogleTest missing" 1 "setup: missing: libgtest-dev (Debian's package names); there is no apt-get here, so install them by hand: CMake 3.25+, a C++20 compiler, nlohmann_json, OpenSSL's libcrypto, GoogleTest, GoogleMock, Google Benchmark, Python 3 and its jsonschema module, Ruby, mandoc, groff, col, Mosquitto's broker, clients and libmosquitto, openssl (see README.md)"
# A pattern in the extra packages is refused as it stands, never matched against file names.
output=$(cd "$bare" && PATH=$bare QUORELWATCH_EXTRA_PACKAGES='* cowsay' "$bare/bash" "$setup" 2>"$bare/err" </dev/null)
status=$?
errors=$(cat "$bare/err")
expect "a pattern among the extra packages" 2 "setup: QUORELWATCH_EXTRA_PACKAGES: '*' is not a Debian package name"
exit $((failures > 0))
