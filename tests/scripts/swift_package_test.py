#!/usr/bin/env python3
"""An app author adds the Swift client as docs/embedding.md says: a scratch app package that
depends on a copy of this repository (its tracked and untracked files, as a fresh clone of the
working tree would hold them, or a source archive's files less its build folders, committed and
tagged v1.0.0 in a repository of the copy's own), by the guide's own lines, and builds
code that uses the client. FORM is "path" (a folder beside the app) or "url" (a file:// URL to the
tagged copy, from: "1.0.0").

    swift_package_test.py SWIFT SOURCE_DIR FORM"""

import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

swift, source, form = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
URL = "https://github.com/vantro/quorelwatch"


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def guide_line(prefix):
    """The one indented code line of the guide that starts with prefix."""
    with open(os.path.join(source, "docs", "embedding.md"), encoding="utf-8") as guide:
        lines = [line[4:].rstrip("\n") for line in guide
                 if line.startswith("    " + prefix)]
    if len(lines) != 1:
        fail(f"docs/embedding.md has {len(lines)} code lines starting {prefix!r}, not one")
    return lines[0]


dependency = guide_line(".package(url:" if form == "url" else ".package(path:")
product = guide_line(".product(")
if form == "url" and f'"{URL}"' not in dependency:
    fail(f"the guide's url line {dependency!r} does not name {URL}")

def ignored_by(source):
    """A test of a path relative to source, true where the tree's .gitignore leaves it out (the
    forms it uses: a name or a pattern, anchored by a leading /, a folder's by a trailing /)."""
    rules = []
    try:
        with open(os.path.join(source, ".gitignore"), encoding="utf-8") as ignore:
            lines = [line.strip() for line in ignore]
    except FileNotFoundError:
        lines = []
    for line in lines:
        if not line or line.startswith("#"):
            continue
        if line.startswith("!") or "**" in line:
            fail(f".gitignore's {line!r} is of a form this test does not read")
        folder = line.endswith("/")
        line = line.rstrip("/")
        anchored = line.startswith("/") or "/" in line
        rules.append((line.lstrip("/"), anchored, folder))

    def ignored(relative, is_folder):
        for pattern, anchored, folder in rules:
            if folder and not is_folder:
                continue
            target = relative if anchored else os.path.basename(relative)
            if fnmatch.fnmatchcase(target, pattern):
                return True
        return False
    return ignored


def tree_files(source):
    """The files that a fresh clone of source holds: in a git checkout, its tracked files and the
    untracked ones it does not ignore; in a tree without one (a source archive), every file but
    what its .gitignore leaves out (the build folders)."""
    top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(source):
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True).stdout
        return [name for name in listed.decode().split("\0") if name]
    ignored = ignored_by(source)
    names = []
    for where, folders, files in os.walk(source):
        relative = os.path.relpath(where, source)
        relative = "" if relative == "." else relative
        folders[:] = [name for name in folders
                      if name != ".git" and not ignored(os.path.join(relative, name), True)]
        names += [os.path.join(relative, name) for name in files
                  if not ignored(os.path.join(relative, name), False)]
    return names


APP = '''import QuorelwatchClient

// What an app does first: a watcher whose handler runs on the main actor, and its state.
let watcher = MeetingWatcher { event in
    print(event)
}
let state: WatchState = watcher.state
print(state.health as Health? ?? "no answer yet")
'''

with tempfile.TemporaryDirectory() as work:
    temporary = os.path.join(work, "tmp")
    os.mkdir(temporary)
    # git and swift leave their locks, temporary folders and (on macOS, through xcrun's shims)
    # caches in TMPDIR: every tool this test runs is given a folder of its own.
    os.environ["TMPDIR"] = temporary
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main",
           "-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false"]
    copy = os.path.join(work, "quorelwatch")
    for name in tree_files(source):
        origin = os.path.join(source, name)
        if os.path.isfile(origin) and not os.path.islink(origin):
            os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
            shutil.copy2(origin, os.path.join(copy, name))
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the release"],
                    ["tag", "v1.0.0"]):
        subprocess.run(git + command, cwd=copy, check=True)

    app = os.path.join(work, "app")
    os.makedirs(os.path.join(app, "Sources", "App"))
    if form == "url":
        dependency = dependency.replace(f'"{URL}"', '"file://' + copy + '"')
    with open(os.path.join(app, "Package.swift"), "w", encoding="utf-8") as out:
        out.write(f'''// swift-tools-version:6.0
import PackageDescription

let package = Package(
    name: "App",
    platforms: [.macOS(.v11)],
    dependencies: [
        {dependency}
    ],
    targets: [
        .executableTarget(name: "App", dependencies: [
            {product}
        ]),
    ]
)
''')
    with open(os.path.join(app, "Sources", "App", "main.swift"), "w", encoding="utf-8") as out:
        out.write(APP)
    # Every cache and setting of SwiftPM's in the scratch folder: nothing of the user's is used
    # or changed, and parallel runs share nothing.
    # Two jobs, so that the build leaves the machine to the tests that run beside it.
    run = subprocess.run([swift, "build", "-j", "2", "--package-path", app,
                          "--scratch-path", os.path.join(work, "scratch"),
                          "--cache-path", os.path.join(work, "cache"),
                          "--config-path", os.path.join(work, "config"),
                          "--security-path", os.path.join(work, "security")],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         # and its locks and temporary folders, which it leaves in TMPDIR
                         env={**os.environ, "TMPDIR": temporary})
    if run.returncode != 0:
        fail(f"the app does not build with {dependency} and {product}:\n"
             + (run.stdout + run.stderr)[-3000:])
    if form == "url":
        resolved = os.path.join(app, "Package.resolved")
        text = open(resolved, encoding="utf-8").read() if os.path.exists(resolved) else ""
        if not re.search(r'"version"\s*:\s*"1\.0\.0"', text):
            fail(f"the url form did not resolve to the v1.0.0 tag: {text!r}")
print(f"an app builds with {dependency} and {product}")
