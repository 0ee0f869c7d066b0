#!/usr/bin/env python3
"""What a release ships: `cmake --install` of the build puts the license and the guides in the
doc folder, and scripts/archive packs a staged folder into the same bytes every time, whatever
the files' times, owners and extended attributes, with its checksum beside it.

    release_test.py BUILD_DIR ARCHIVE_SCRIPT"""

import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

build, archive_script = sys.argv[1], sys.argv[2]
failures = []


def check(what, holds):
    if not holds:
        failures.append(what)


with tempfile.TemporaryDirectory() as work:
    prefix = os.path.join(work, "quorelwatch-9.9.9-test")
    # Stripped, as a release is: the packing of unstripped sanitizer builds is most of the work.
    subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--strip"], check=True,
                   stdout=subprocess.DEVNULL)
    docs = os.path.join(prefix, "share", "doc", "quorelwatch")
    for name in ("LICENSE", "embedding.md", "scenario-format.md"):
        check(f"the install holds {name}", os.path.isfile(os.path.join(docs, name)))
    for program in ("quorelwatch", "quorelwatch-sim", "quorelwatch-probe", "quorelwatch-events"):
        check(f"the install holds bin/{program}",
              os.access(os.path.join(prefix, "bin", program), os.X_OK))
        check(f"the install holds the manual page {program}(1)",
              os.path.isfile(os.path.join(prefix, "share", "man", "man1", program + ".1")))
    # Each page names the doc folder of this installation, and renders without a warning or a
    # byte that is no text (a font escape written as a form feed and a letter, say).
    renderer = shutil.which("groff")
    if renderer is None:
        print("release_test: no groff here, so the manual pages were not rendered")
    for program in ("quorelwatch", "quorelwatch-sim", "quorelwatch-probe", "quorelwatch-events"):
        page = os.path.join(prefix, "share", "man", "man1", program + ".1")
        with open(page, encoding="utf-8") as source:
            text = source.read()
        check(f"{program}(1) names the installed doc folder",
              "@DOCDIR@" not in text and "/usr/local/share/doc" not in text and
              (docs + "/") in text)
        check(f"{program}(1) holds no control byte",
              all(c in "\n" or c >= " " for c in text))
        if renderer is None:
            continue
        # Every warning but of lines that cannot be adjusted, which the length of the prefix
        # that the page names decides, not the page.
        lint = subprocess.run([renderer, "-ww", "-Wbreak", "-z", "-man", page], capture_output=True,
                              text=True)
        check(f"{program}(1) renders without a warning: {lint.stderr!r}",
              lint.returncode == 0 and lint.stderr == "")
        shown = subprocess.run([renderer, "-man", "-Tutf8", "-P-cbou", page],
                               capture_output=True, text=True).stdout
        check(f"{program}(1) renders as text alone",
              shown and all(c in "\n" or c >= " " for c in shown) and "\\f" not in shown)
    # What the macOS job checks of the installed pages, by the same script, through each
    # formatter here that a reader's man may use: mandoc (macOS's own) and groff.
    check_manual = os.path.join(os.path.dirname(os.path.abspath(archive_script)), "check-manual")
    renderers = [r for r in ("mandoc", "groff -man -Tutf8", "groff -man -Tascii")
                 if shutil.which(r.split()[0])]
    for missing in sorted({"mandoc", "groff"} - {r.split()[0] for r in renderers}):
        print(f"release_test: no {missing} here, so the manual check did not run through it")
    for program, said in (("quorelwatch", "scenario-format.md"), ("quorelwatch-sim", "scenario-format.md"),
                          ("quorelwatch-probe", "scenario-format.md"),
                          ("quorelwatch-events", "quorelwatch-events.schema.json")):
        page = os.path.join(prefix, "share", "man", "man1", program + ".1")
        for render in renderers:
            run = subprocess.run([check_manual, page, os.path.join(docs, said)], capture_output=True,
                                 text=True, env=dict(os.environ, MAN_RENDER=render))
            check(f"check-manual finds {said}'s path in {program}(1) through {render}: {run.stderr!r}",
                  run.returncode == 0 and run.stderr == "")
    # The README's install into a prefix of the user's own, and its PATH and MANPATH lines, in a
    # home of the test's: the programs run by name and man finds their pages.
    with open(os.path.join(os.path.dirname(os.path.abspath(archive_script)), "..", "README.md"),
              encoding="utf-8") as file:
        readme = [line[4:].split("#", 1)[0].strip() for line in file if line.startswith("    ")]
    install = [line for line in readme if line.startswith("cmake --install build")]
    exports = [line for line in readme if line.startswith(("export PATH=", "export MANPATH="))]
    check(f"the README has one install line and its two exports: {install} {exports}",
          len(install) == 1 and len(exports) == 2)
    if len(install) == 1 and len(exports) == 2:
        home = os.path.join(work, "home")
        os.mkdir(home)
        command = install[0].replace("cmake --install build", "cmake --install \"$BUILD\"", 1)
        look = "quorelwatch-events --version"
        if shutil.which("man"):
            look += " && man -w quorelwatch-events"
        run = subprocess.run(["/bin/sh", "-e", "-c", "\n".join([command] + exports + [look])],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             env={**os.environ, "HOME": home, "BUILD": build})
        page = os.path.join(home, ".local", "share", "man", "man1", "quorelwatch-events.1")
        check(f"the README's install, PATH and MANPATH: {run.returncode} {run.stdout[-300:]!r} "
              f"{run.stderr[-300:]!r}", run.returncode == 0 and "quorelwatch-events" in run.stdout
              and (not shutil.which("man") or os.path.realpath(run.stdout.split()[-1]) ==
                   os.path.realpath(page)))
    if failures:
        print("\n".join(f"FAILED: {failure}" for failure in failures))
        sys.exit(1)
    # The packing is checked on the installed tree with small programs in place of the built
    # ones: a sanitizer build's programs are tens of megabytes, and compressing them twice was
    # most of this test's time.
    for program in os.listdir(os.path.join(prefix, "bin")):
        with open(os.path.join(prefix, "bin", program), "w", encoding="utf-8") as small:
            small.write(f"#!/bin/sh\necho {program}\n")
    tool = os.path.join(prefix, "bin", "quorelwatch")
    # An extended attribute must not reach the archive (os.setxattr is Linux's; macOS's xattr
    # command sets one there).
    if hasattr(os, "setxattr"):
        try:
            os.setxattr(tool, "user.quarantine", b"0081;test")
        except OSError:
            pass
    elif shutil.which("xattr"):
        subprocess.run(["xattr", "-w", "com.apple.quarantine", "0081;test", tool], check=False)

    def pack(out, time):
        os.utime(tool, (time, time))
        os.chmod(os.path.join(docs, "LICENSE"), 0o600 if time % 2 else 0o664)
        run = subprocess.run([sys.executable, archive_script, prefix, out], capture_output=True,
                             text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        check(f"archive {out} succeeds silently: {run.returncode} {run.stderr!r}",
              run.returncode == 0 and run.stdout == "" and run.stderr == "")
        with open(out, "rb") as packed:
            return packed.read()

    first = pack(os.path.join(work, "first.tar.gz"), 1)
    second = pack(os.path.join(work, "second.tar.gz"), 2000000000)
    check("two runs on one folder give the same bytes", first == second)
    check("the gzip header carries the time and no file name",
          first[3] & 0x08 == 0 and int.from_bytes(first[4:8], "little") == 1700000000)
    line = open(os.path.join(work, "first.tar.gz.sha256"), encoding="utf-8").read()
    check(f"the checksum line is shasum's: {line!r}",
          line == hashlib.sha256(first).hexdigest() + "  first.tar.gz\n")
    with tarfile.open(os.path.join(work, "first.tar.gz")) as tar:
        members = tar.getmembers()
        names = [m.name for m in members]
        check("entries sorted by name, under the folder's own",
              names[0] == "quorelwatch-9.9.9-test" and
              names == sorted(names, key=lambda n: n.split("/")))
        check("every entry is the installed file's, nothing else",
              all(not os.path.basename(n).startswith("._") for n in names) and
              "quorelwatch-9.9.9-test/bin/quorelwatch" in names)
        check("owner and group 0, no names, the epoch's time, no extended headers",
              all(m.uid == 0 and m.gid == 0 and m.uname == "" and m.gname == "" and
                  m.mtime == 1700000000 and not m.pax_headers for m in members))
        modes = {m.name.split("/", 1)[-1]: m.mode for m in members}
        check("programs 0755, other files 0644",
              modes["bin/quorelwatch"] == 0o755 and modes["share/doc/quorelwatch/LICENSE"] == 0o644)
    refused = subprocess.run([sys.executable, archive_script, os.path.join(work, "none"), "x"],
                             capture_output=True, text=True)
    check("a missing folder is a usage error", refused.returncode == 2 and
          refused.stderr.count("\n") == 1)

    # Outside a git checkout (a source archive) with no SOURCE_DATE_EPOCH: one line, no traceback.
    alone = os.path.join(work, "alone")
    os.mkdir(alone)
    shutil.copy(archive_script, alone)
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("SOURCE_DATE_EPOCH", "GIT_DIR", "GIT_WORK_TREE")}
    environment["GIT_CEILING_DIRECTORIES"] = work
    refused = subprocess.run([sys.executable, os.path.join(alone, "archive"), prefix,
                              os.path.join(work, "alone.tar.gz")],
                             capture_output=True, text=True, env=environment)
    check(f"no checkout and no SOURCE_DATE_EPOCH: one line that says so: {refused.stderr!r}",
          refused.returncode == 1 and refused.stderr.count("\n") == 1 and
          "SOURCE_DATE_EPOCH" in refused.stderr)

for failure in failures:
    print(f"FAILED: {failure}")
sys.exit(1 if failures else 0)
