#!/usr/bin/env python3
"""scripts/check-portable over a table of shell lines: each that macOS's sed, grep, awk, find or
bash 3.2 would take otherwise than GNU's tools and a newer bash is found, once, on its line; each
portable one is left alone; and the workflow's run: blocks are read as shell.

    check_portable_test.py CHECK_PORTABLE"""

import os
import random
import subprocess
import sys
import tempfile

script = os.path.abspath(sys.argv[1])
FOUND = [
    r"""summary=$(sed -n "/Test Suite 'All tests' \(passed\|failed\)/{n;p;}" "$log" | tail -n 1)""",
    r"""x=$(grep 'a\+' file)""",
    r"""grep -e 'colou\?r' file""",
    r"""grep -qx -e 'a\|b' file""",
    r"""sed -e 's/x/y/' -e 's/a\|b/c/' file""",
    r"""sed -n -e '/start/,/end\|stop/p' file""",
    r"""sed -i 's/a/b/' file""",
    r"""sed -r 's/(a)/\1/' file""",
    r"""sed 's/a/\n/g' file""",
    r"""sed -E 's|a|\t|' file""",
    r"""grep -P '\d+' file""",
    r"""grep -oP 'a' file""",
    r"""grep -E '\bword\b' file""",
    r"""sed 's/\s*$//' file""",
    r"""awk '{ print gensub(/a/, "b", "g") }' file""",
    r"""find . -name '*.h' -printf '%p\n'""",
    r"""declare -A seen""",
    r"""mapfile -t lines < file""",
    r"""echo "${name,,}" """,
    r"""echo "${name^^}" """,
    r"""make |& tee log""",
    r"""echo hi &>> log""",
    r"""wait -n""",
    r"""[[ -v HOME ]] && echo set""",
    r"""echo "${list[-1]}" """,
    r"""ok && x=$(printf '%s' "$a" | sed -n 's/^\(a\|b\)$/\1/p')""",
]
PORTABLE = [
    r"""summary=$(sed -E -n "/Test Suite 'All tests' (passed|failed)/{n;p;}" "$log" | tail -n 1)""",
    r"""total=$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log")""",
    r"""grep -F 'a\|b' file""",
    r"""grep -qxF "  url \"$url\"" file""",
    r"""grep -qE 'a+|b?' file""",
    r"""sed -nE 's/a+/b/p' file""",
    r"""sed -E 's/1\+1/2/' file""",
    r"""grep -Ex 'v[0-9]+\.[0-9]+\?' file""",
    r"""sed -e "s|^  url .*|  url \"file://$archive\"|" file""",
    r"""[[ $status == *"install ok installed"* ]] || missing+=("$package")""",
    r"""echo "${name%%,*}" "${#list[@]}" "${list[1]}" """,
    r"""case $x in a) ;; b) ;; esac""",
    r"""# sed -n 's/a\|b//' in a comment""",
    r"""sed -i 's/a/b/' file  # portable: Linux only""",
    r"""awk -F'==' '{ print $1 }' file""",
    r"""find . -maxdepth 1 -name '*.txt' -print""",
]


def run(name, text):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return subprocess.run([sys.executable, script, path], capture_output=True, text=True)


failures = []
with tempfile.TemporaryDirectory() as work:
    for line in FOUND:
        done = run("found.sh", "#!/usr/bin/env bash\ntrue\n" + line + "\n")
        said = done.stdout.splitlines()
        if done.returncode != 1 or not said or not all(s.startswith(os.path.join(work, "found.sh") + ":3: ")
                                                      for s in said):
            failures.append(f"not found on line 3: {line!r}: {done.returncode} {done.stdout!r} {done.stderr!r}")
    for line in PORTABLE:
        done = run("portable.sh", "#!/usr/bin/env bash\n" + line + "\n")
        if done.returncode != 0 or done.stdout or done.stderr:
            failures.append(f"taken for a fault: {line!r}: {done.stdout!r} {done.stderr!r}")
    # A continued line is one command, told at its first line.
    done = run("continued.sh", "#!/bin/sh\nsed -n \\\n  's/a\\|b/c/p' file\n")
    if done.returncode != 1 or ":2: " not in done.stdout:
        failures.append(f"a continued line: {done.stdout!r}")
    # A workflow: its run: blocks are shell, the rest is not.
    workflow = """name: ci
jobs:
  macos:
    runs-on: macos-15
    steps:
      - name: sed \\| in a name is no command
        run: ./scripts/test
      - name: the block
        run: |
          set -o pipefail
          grep -q 'passed\\|failed' log
      - run: sed -n 's/a\\+//p' file
"""
    done = run("ci.yml", workflow)
    lines = sorted(line.split(": ", 1)[0].rsplit(":", 1)[1] for line in done.stdout.splitlines())
    if done.returncode != 1 or lines != ["11", "12"]:
        failures.append(f"the workflow's run: blocks: {done.stdout!r}")
    # Lines nobody chose, from shell's and the rules' pieces: each is read, with a finding or
    # none, never a traceback; a line that holds a finding's trigger in sed's basic expression
    # is found.
    rng = random.Random(47)
    pieces = ["sed", "grep", "-E", "-n", "-e", "'s/a\\|b/c/'", "\"x\"", "|", ";", "$(", ")", "'",
              "\"", "\\", "awk", "'{print}'", "find", "-printf", "#", "&&", "declare", "-A",
              "${x,,}", "-i", "--", "file", "{n;p;}", "<<EOF"]
    text = "\n".join(" ".join(rng.choice(pieces) for _ in range(rng.randint(1, 9)))
                     for _ in range(400))
    done = run("generated.sh", "#!/usr/bin/env bash\n" + text + "\n")
    if done.returncode not in (0, 1) or "Traceback" in done.stderr:
        failures.append(f"generated lines: {done.returncode} {done.stderr[-500:]!r}")
    done = run("found.sh", "#!/bin/sh\nsed -n 's/a\\|b/c/p' f\n")
    if done.returncode != 1:
        failures.append(f"the plain finding: {done.stdout!r}")
for failure in failures:
    print("FAILED: " + failure)
sys.exit(1 if failures else 0)
