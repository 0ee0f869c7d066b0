#!/usr/bin/env python3
"""The release job's two publishing scripts, on stubs of Apple's and GitHub's tools:
scripts/notarize reads the notary service's verdict and checks the credentials of the kind
chosen; scripts/release-formula writes the release's url and sha256 into the formula and
pushes it, rebases it onto a branch that moved meanwhile and pushes again, or opens a pull
request where the branch refuses the push without having moved.

    publish_test.py SCRIPTS_DIR"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

scripts = os.path.abspath(sys.argv[1])
failures = []


def stub(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, 0o755)


def check(name, run, status, words):
    out = run.stdout + run.stderr
    if run.returncode != status or not all(word in out for word in words):
        failures.append(f"{name}: status {run.returncode}, output {out[-600:]!r}")


# xcrun answers a submission with FAKE_RESULT, and a log request with a line naming it; the key
# file must exist while notarytool runs.
XCRUN = r'''#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
if "--key" in args and not os.path.isfile(args[args.index("--key") + 1]):
    sys.exit("no key file")
if args[:2] == ["notarytool", "submit"]:
    print(os.environ["FAKE_RESULT"])
elif args[:2] == ["notarytool", "log"]:
    print("LOG OF " + args[2])
'''
API = {"NOTARY_API_KEY": "-----BEGIN PRIVATE KEY-----", "NOTARY_API_KEY_ID": "K",
       "NOTARY_API_ISSUER": "I"}
APPLE = {"NOTARY_APPLE_ID": "a@b.c", "NOTARY_TEAM_ID": "T", "NOTARY_PASSWORD": "p"}
ACCEPTED = '{"id":"abc-1","status":"Accepted","message":"Processing complete"}'
INVALID = '{"id":"abc-2","status":"Invalid","message":"Processing complete"}'
NOTARIZE_CASES = [
    # (name, environment, status, words)
    ("unsigned", {}, 0, ["unsigned"]),
    ("no credentials", {"SIGNED": "true"}, 0, ["not notarized"]),
    ("an API key without its issuer",
     {"SIGNED": "true", "NOTARY_API_KEY": "k", "NOTARY_API_KEY_ID": "K"}, 1,
     ["an App Store Connect API key", "not set: NOTARY_API_ISSUER"]),
    ("an Apple ID without its password",
     {"SIGNED": "true", "NOTARY_APPLE_ID": "a@b.c", "NOTARY_TEAM_ID": "T"}, 1,
     ["an Apple ID", "not set: NOTARY_PASSWORD"]),
    ("accepted, with an API key", dict(API, SIGNED="true", FAKE_RESULT=ACCEPTED), 0,
     ["submission abc-1 accepted"]),
    ("rejected: the log, and a failure", dict(APPLE, SIGNED="true", FAKE_RESULT=INVALID), 1,
     ["LOG OF abc-2", 'ended "Invalid"']),
    ("no JSON at all", dict(APPLE, SIGNED="true", FAKE_RESULT="Error: HTTP 500"), 1,
     ['ended "no status"']),
]

with tempfile.TemporaryDirectory() as work:
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    # git (on macOS, an xcrun shim that caches in TMPDIR) and the scripts get a folder of the
    # test's own.
    os.makedirs(os.path.join(work, "tmp"))
    os.environ["TMPDIR"] = os.path.join(work, "tmp")
    stub(bin_dir, "xcrun", XCRUN)
    stub(bin_dir, "ditto", '#!/bin/sh\nfor last; do :; done\n: > "$last"\n')
    base = {key: value for key, value in os.environ.items() if not key.startswith("NOTARY_")}
    base["PATH"] = bin_dir + os.pathsep + os.environ["PATH"]
    for name, extra, status, words in NOTARIZE_CASES:
        run = subprocess.run([os.path.join(scripts, "notarize"), work], capture_output=True,
                             text=True, env=dict(base, **extra))
        check("notarize: " + name, run, status, words)

    # A repository whose origin is a bare one here; gh hands out the release's files and
    # records the pull request it is asked to open.
    origin = os.path.join(work, "origin.git")
    clone = os.path.join(work, "clone")
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
    subprocess.run(git + ["init", "-q", "--bare", origin], check=True)
    os.makedirs(os.path.join(clone, "Formula"))
    os.makedirs(os.path.join(clone, "scripts"))
    shutil.copy(os.path.join(scripts, "release-formula"), os.path.join(clone, "scripts"))
    shutil.copy(os.path.join(scripts, "..", "Formula", "quorelwatch.rb"),
                os.path.join(clone, "Formula"))
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "start"],
                    ["remote", "add", "origin", origin], ["push", "-q", "origin", "HEAD:main"]):
        subprocess.run(git + command, cwd=clone, check=True)
    release = os.path.join(work, "release")
    os.makedirs(release)
    archive = os.path.join(release, "quorelwatch-1.2.3.tar.gz")
    with open(archive, "wb") as out:
        out.write(b"the source archive")
    sha = hashlib.sha256(b"the source archive").hexdigest()
    stub(bin_dir, "gh", f'''#!/bin/sh
case "$1 $2" in
  "release download") for last; do :; done; cp "{release}"/* "$last" ;;
  "pr create") echo "$@" > "{work}/pull-request" ;;
esac
''')
    env = dict(base, GITHUB_REPOSITORY="owner/quorelwatch", GIT_AUTHOR_NAME="t",
               GIT_COMMITTER_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_EMAIL="t@t")
    formula = [os.path.join(clone, "scripts", "release-formula"), "v1.2.3", "1.2.3", "main"]

    def published(ref):
        return subprocess.run(["git", "--git-dir", origin, "show", f"{ref}:Formula/quorelwatch.rb"],
                              capture_output=True, text=True).stdout

    with open(archive + ".sha256", "w", encoding="utf-8") as out:
        out.write("0" * 64 + "  quorelwatch-1.2.3.tar.gz\n")
    run = subprocess.run(formula, capture_output=True, text=True, env=env)
    check("release-formula: a checksum file that disagrees", run, 1, ["says " + "0" * 64])
    with open(archive + ".sha256", "w", encoding="utf-8") as out:
        out.write(f"{sha}  quorelwatch-1.2.3.tar.gz\n")

    # A protected branch: the push is refused, a pull request is opened from formula-1.2.3.
    hook = os.path.join(origin, "hooks", "pre-receive")
    stub(os.path.dirname(hook), "pre-receive",
         '#!/bin/sh\nwhile read old new ref; do [ "$ref" = refs/heads/main ] && exit 1; done\nexit 0\n')
    outputs = os.path.join(work, "outputs")
    run = subprocess.run(formula, capture_output=True, text=True,
                         env=dict(env, GITHUB_OUTPUT=outputs))
    check("release-formula: a protected branch", run, 0, ["opening a pull request"])
    said = open(outputs, encoding="utf-8").read() if os.path.exists(outputs) else ""
    if said != "outcome=pull-request\nbranch=formula-1.2.3\n":
        failures.append(f"release-formula: a protected branch's outputs {said!r}")
    if "moved" in run.stdout:
        failures.append("release-formula: a protected branch was taken for a moved one")
    expected = (f'  url "https://github.com/owner/quorelwatch/releases/download/v1.2.3/'
                f'quorelwatch-1.2.3.tar.gz"\n  sha256 "{sha}"\n')
    if expected not in published("formula-1.2.3"):
        failures.append("release-formula: the pull request's branch lacks the release's lines")
    asked = os.path.join(work, "pull-request")
    request = open(asked, encoding="utf-8").read() if os.path.exists(asked) else "none"
    if "--base main --head formula-1.2.3" not in request:
        failures.append(f"release-formula: pull request {request!r}")
    os.unlink(hook)
    subprocess.run(git + ["reset", "-q", "--hard", "HEAD~1"], cwd=clone, check=True)
    run = subprocess.run(formula, capture_output=True, text=True, env=env)
    check("release-formula: a branch that takes the push", run, 0, ["pushed the formula"])
    if expected not in published("main"):
        failures.append("release-formula: main lacks the release's lines")

    # A branch that moved since the checkout: another clone pushed meanwhile. The formula's
    # commit is rebased onto it and pushed; the other commit stays.
    other = os.path.join(work, "other")
    subprocess.run(git + ["clone", "-q", origin, other], check=True)
    with open(os.path.join(other, "NEWS"), "w", encoding="utf-8") as out:
        out.write("someone else's change\n")
    for command in (["add", "NEWS"], ["commit", "-q", "-m", "meanwhile"], ["push", "-q"]):
        subprocess.run(git + command, cwd=other, check=True)
    with open(os.path.join(release, "quorelwatch-1.2.4.tar.gz"), "wb") as out:
        out.write(b"the next source archive")
    sha4 = hashlib.sha256(b"the next source archive").hexdigest()
    with open(os.path.join(release, "quorelwatch-1.2.4.tar.gz.sha256"), "w", encoding="utf-8") as out:
        out.write(f"{sha4}  quorelwatch-1.2.4.tar.gz\n")
    for done in (outputs, asked):
        if os.path.exists(done):
            os.unlink(done)
    run = subprocess.run(formula[:1] + ["v1.2.4", "1.2.4", "main"], capture_output=True,
                         text=True, env=dict(env, GITHUB_OUTPUT=outputs))
    check("release-formula: a branch that moved", run, 0,
          ["main moved since the checkout", "pushed the formula for v1.2.4 to main"])
    news = subprocess.run(["git", "--git-dir", origin, "show", "main:NEWS"],
                          capture_output=True, text=True).stdout
    if f'sha256 "{sha4}"' not in published("main") or "someone else" not in news:
        failures.append("release-formula: a moved main lacks the formula or the other commit")
    said = open(outputs, encoding="utf-8").read() if os.path.exists(outputs) else ""
    if said != "outcome=pushed\nbranch=main\n":
        failures.append(f"release-formula: a moved branch's outputs {said!r}")
    if os.path.exists(asked):
        failures.append("release-formula: a moved branch got a pull request")

for failure in failures:
    print("FAILED: " + failure)
sys.exit(1 if failures else 0)
