"""quorelwatch-events as a Mac user starts it in the background: the LaunchAgent it prints for a
Homebrew prefix of either kind and for a release folder, run as launchd runs it, with a hook that
calls a program found only on the PATH the agent adds; the log's bound; and the formula's
`service do` block, which must say what the manual says.

service_test.py EVENTS SIM SOURCE-DIR
"""
import os
import plistlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import json

EVENTS, SIM, SOURCE = (os.path.abspath(path) for path in sys.argv[1:4])
SCENARIOS = os.path.join(SOURCE, "examples", "scenarios")
SCRIPTED = os.path.join(SOURCE, "tests", "support", "scripted_tool.sh")
MANUAL = os.path.join(SOURCE, "docs", "quorelwatch-events.1")
FORMULA = os.path.join(SOURCE, "Formula", "quorelwatch.rb")
LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
# Homebrew's folders that this machine has: an agent puts them between its own and launchd's.
BREWED = [folder for folder in ("/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                "/usr/local/sbin") if os.path.isdir(folder)]
LIMIT = 1 << 20


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, mode)
    return path


def gone(pid):
    """Whether `pid` is gone, or a zombie that only waits for a parent that may never reap it."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as file:
            return file.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


def wait_for(holds, seconds=60):
    """Whether `holds()` came true within `seconds` (a bound against a hang, not a timing)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if holds():
            return True
        time.sleep(0.02)
    return holds()


class LaunchAgent(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="service-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "Users", "me")
        os.makedirs(os.path.join(self.home, "Library", "Logs"))

    def install(self, prefix):
        """An installation at `prefix`: quorelwatch-events, the tool beside it (the simulator on
        the call scenario), and a program that only its bin folder holds."""
        bin_folder = os.path.join(self.root, prefix, "bin")
        os.makedirs(bin_folder)
        os.symlink(EVENTS, os.path.join(bin_folder, "quorelwatch-events"))
        write(os.path.join(bin_folder, "quorelwatch"),
              f'#!/bin/sh\nexec "{SIM}" "{SCENARIOS}/call.json"\n', 0o755)
        write(os.path.join(bin_folder, "busylight"),
              '#!/bin/sh\necho "$1" >> "$HOME/light"\n', 0o755)
        return bin_folder

    def agent(self, command, **environment):
        run = subprocess.run(command, capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                             env={"HOME": self.home, "PATH": LAUNCHD_PATH, **environment})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        return run.stdout

    def test_each_installation_gets_an_agent_that_launchd_can_run(self):
        for prefix in ("opt/homebrew", "usr/local", "quorelwatch-1.0.0-macos-universal"):
            with self.subTest(prefix=prefix):
                bin_folder = self.install(prefix)
                program = os.path.join(bin_folder, "quorelwatch-events")
                printed = self.agent([program, "--launch-agent"])
                # Found through PATH, by a relative path, or by its own: the same agent.
                self.assertEqual(self.agent(["quorelwatch-events", "--launch-agent"],
                                            PATH=bin_folder + ":" + LAUNCHD_PATH), printed)
                self.assertEqual(self.agent(["quorelwatch-events", "--launch-agent"],
                                            PATH=LAUNCHD_PATH + ":" + bin_folder), printed)
                self.assertEqual(subprocess.run(
                    ["./bin/../bin/quorelwatch-events", "--launch-agent"], capture_output=True,
                    cwd=os.path.dirname(bin_folder), env={"HOME": self.home}).stdout, printed)
                agent = plistlib.loads(printed)
                log = os.path.join(self.home, "Library", "Logs", "quorelwatch-events.log")
                self.assertEqual(agent["Label"], "com.vantro.quorelwatch-events")
                self.assertEqual(agent["ProgramArguments"], [program, "--service", "--log", log])
                self.assertEqual(agent["EnvironmentVariables"],
                                 {"PATH": ":".join([bin_folder] + BREWED + [LAUNCHD_PATH])})
                self.assertNotIn("ProcessType", agent)
                self.assertIs(agent["RunAtLoad"], True)
                self.assertIs(agent["KeepAlive"], True)
                self.run_as_launchd(agent, log)

    def run_as_launchd(self, agent, log):
        """launchd's way: an environment of its own and the agent's, the arguments as they
        stand; the hook in its one place calls busylight, which only the agent's PATH finds."""
        light = os.path.join(self.home, "light")
        write(os.path.join(self.home, ".config", "quorelwatch", "hook"),
              '#!/bin/sh\nexec busylight "$QUORELWATCH_HEALTH"\n', 0o755)
        environment = {"HOME": self.home, "PATH": LAUNCHD_PATH, **agent["EnvironmentVariables"]}
        service = subprocess.Popen(agent["ProgramArguments"], env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(light) and
                                     open(light, encoding="utf-8").read().endswith("\n")),
                            "the hook never ran busylight")
        finally:
            service.send_signal(signal.SIGTERM)
            errors = service.communicate(timeout=60)[1]
        self.assertEqual(service.returncode, 0, errors)
        self.assertEqual(errors, b"", "all goes to the log")
        with open(log, encoding="utf-8") as file:
            self.assertIn(" health ", file.read())
        os.remove(light)
        os.remove(log)

    def test_the_readmes_recipe_runs_as_written_on_a_new_account(self):
        """The README's lines for a release folder, in a home with no ~/Library yet, with a
        launchctl that records what it is asked: the agent is written and bootstrapped."""
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        block = readme.split("Without Homebrew (a release folder)", 1)[1].split("\n\n", 2)[1]
        lines = [line[4:] for line in block.split("\n") if line.startswith("    ")]
        self.assertTrue(any("--launch-agent" in line for line in lines), block)
        bin_folder = self.install("quorelwatch-1.0.0-macos-universal")
        home = os.path.join(self.root, "Users", "new")
        os.makedirs(home)
        said = os.path.join(self.root, "launchctl-said")
        write(os.path.join(bin_folder, "launchctl"), f'#!/bin/sh\necho "$*" >> "{said}"\n', 0o755)
        run = subprocess.run(["/bin/sh", "-e", "-c", "\n".join(lines)], capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL,
                             env={"HOME": home, "PATH": bin_folder + ":" + LAUNCHD_PATH})
        self.assertEqual((run.returncode, run.stderr), (0, ""), lines)
        agent = os.path.join(home, "Library", "LaunchAgents", "com.vantro.quorelwatch-events.plist")
        with open(agent, "rb") as file:
            self.assertEqual(plistlib.load(file)["Label"], "com.vantro.quorelwatch-events")
        with open(said, encoding="utf-8") as file:
            self.assertEqual(file.read(), f"bootstrap gui/{os.getuid()} {agent}\n")

    def test_xdg_config_home_goes_into_the_agent_and_the_hook_is_found_there(self):
        bin_folder = self.install("opt/homebrew")
        config = os.path.join(self.root, "config & more")
        agent = plistlib.loads(self.agent([os.path.join(bin_folder, "quorelwatch-events"),
                                           "--launch-agent"], XDG_CONFIG_HOME=config))
        self.assertEqual(agent["EnvironmentVariables"]["XDG_CONFIG_HOME"], config)
        light = os.path.join(self.home, "light")
        write(os.path.join(config, "quorelwatch", "hook"), '#!/bin/sh\nbusylight "$QUORELWATCH_HEALTH"\n', 0o755)
        environment = {"HOME": self.home, "PATH": LAUNCHD_PATH, **agent["EnvironmentVariables"]}
        service = subprocess.Popen(agent["ProgramArguments"], env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(light)), "no hook in XDG_CONFIG_HOME ran")
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=60)

    def test_what_cannot_stand_in_an_agent_is_one_line(self):
        config = os.path.join(self.root, "config")
        for environment, why in (
                ({"HOME": "relative/home"}, "HOME is not an absolute path"),
                ({"HOME": self.home + "\x01"},
                 "a LaunchAgent cannot name a path that holds a control byte or is not UTF-8"),
                # The log is in the home, wherever the hook is.
                ({"XDG_CONFIG_HOME": config}, "HOME is not an absolute path")):
            run = subprocess.run([EVENTS, "--launch-agent"], capture_output=True, text=True,
                                 env={"PATH": LAUNCHD_PATH, **environment}, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (1, ""), environment)
            self.assertEqual(run.stderr, f"quorelwatch-events: cannot write a LaunchAgent: {why}\n")
        run = subprocess.run([EVENTS, "--service", "--interval", "0", "--count", "1", "--", "true"],
                             capture_output=True, text=True, env={"PATH": LAUNCHD_PATH}, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr, "quorelwatch-events: --service finds its hook in "
                         "~/.config/quorelwatch, and HOME is not an absolute path "
                         "(quorelwatch-events --help tells the usage)\n")

    def test_a_home_is_taken_exactly_when_it_is_utf8(self):
        for piece, taken in (("caf\u00e9".encode(), True), (b"\xe0\xa4\x85", True),
                             ("\U00010000".encode(), True), (b"\xf4\x8f\xbf\xbf", True),
                             (b"\x81\x80\x80\x80", False), (b"\xc0\xaf", False),
                             (b"\xed\xa0\x80", False), (b"\xf4\x90\x80\x80", False)):
            home = self.home.encode() + b"/" + piece
            run = subprocess.run([EVENTS, "--launch-agent"], capture_output=True, timeout=60,
                                 env={b"HOME": home, b"PATH": LAUNCHD_PATH.encode()})
            self.assertEqual(run.returncode, 0 if taken else 1, piece)
            if taken:
                self.assertEqual(plistlib.loads(run.stdout)["ProgramArguments"][3].encode(),
                                 home + b"/Library/Logs/quorelwatch-events.log", piece)
            else:
                self.assertEqual(run.stdout, b"", piece)

    def test_the_agents_comment_names_the_hook_as_it_stands(self):
        config = os.path.join(self.root, "my-config", "a-b")
        printed = self.agent([EVENTS, "--launch-agent"], XDG_CONFIG_HOME=config).decode()
        comment = printed.split("<!--", 1)[1].split("-->", 1)[0]
        self.assertIn("\n  " + config + "/quorelwatch/hook\n", comment)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here (it is Linux's)")
    def test_an_agent_that_cannot_be_written_is_status_1(self):
        with open("/dev/full", "wb") as full:
            run = subprocess.run([EVENTS, "--launch-agent"], stdout=full, stderr=subprocess.PIPE,
                                 text=True, env={"HOME": self.home, "PATH": LAUNCHD_PATH},
                                 timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)


class GeneratedHomes(unittest.TestCase):
    def test_any_home_gives_an_agent_that_names_it_or_one_line(self):
        """Homes nobody chose, of the bytes that XML and property lists treat apart: the agent
        parses and names the home as it is, or it is refused in one line, never a signal."""
        chooser = random.Random(37)
        pieces = [b"&", b"<", b">", b"]]>", b"--", b"'", b'"', b"\x01", b"\x7f", b" ", b"/",
                  b"..", b"a", b"\\", b"$(id)", b"%", b"\t", "\u00e9".encode(),
                  "\U0001f600".encode(), b"\xed\xa0\x80", b"\xc0\xaf", b"\xef\xbf\xbe",
                  b"\xf4\x90\x80\x80", b"\xe2\x82", b"\x80", b"\xff"]
        for _ in range(80):
            raw = b"/" + b"".join(chooser.choice(pieces) for _ in range(chooser.randint(1, 6)))
            home = repr(raw)
            run = subprocess.run([EVENTS, "--launch-agent"], capture_output=True, timeout=60,
                                 env={b"HOME": raw, b"PATH": LAUNCHD_PATH.encode()})
            self.assertIn(run.returncode, (0, 1), home)
            if run.returncode == 1:
                self.assertEqual(run.stdout, b"", home)
                self.assertEqual(run.stderr.count(b"\n"), 1, home)
                continue
            agent = plistlib.loads(run.stdout)
            self.assertEqual(agent["ProgramArguments"][3].encode("utf-8"),
                             raw + b"/Library/Logs/quorelwatch-events.log", home)


class Service(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="service-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_without_a_hook_it_only_logs(self):
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        log = os.path.join(self.root, "logs", "events.log")
        os.makedirs(os.path.dirname(log))
        run = subprocess.run([EVENTS, "--service", "--log", log, "--interval", "0", "--count", "3",
                              "--", SIM, os.path.join(SCENARIOS, "call.json")],
                             capture_output=True, text=True, timeout=60, env={"HOME": home})
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        with open(log, encoding="utf-8") as file:
            self.assertIn(" microphone ", file.read())
        self.assertEqual(os.listdir(os.path.dirname(log)), ["events.log"])

    def test_the_log_is_two_files_within_their_bound(self):
        """A hook that writes more than the limit at each run: the log is moved aside after it,
        so the folder holds the log and one older file, each within the limit and one run."""
        folder = os.path.join(self.root, "logs")
        os.makedirs(folder)
        log = os.path.join(folder, "events.log")
        run_writes = LIMIT + LIMIT // 10
        script = write(os.path.join(self.root, "script"), "".join(
            f"ok {'active' if n % 2 else 'inactive'} inactive a -\n" for n in range(12)))
        hook = f"head -c {run_writes} /dev/zero | tr '\\0' x; echo"
        run = subprocess.run([EVENTS, "--log", log, "--interval", "0.05", "--count", "12",
                              "--exec", hook, "--", SCRIPTED, script,
                              os.path.join(self.root, "position")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(sorted(os.listdir(folder)), ["events.log", "events.log.1"])
        for name in os.listdir(folder):
            size = os.path.getsize(os.path.join(folder, name))
            self.assertLessEqual(size, LIMIT + run_writes + 64 * 1024, name)

    def alternating(self, name, count):
        """A script of `count` replies whose microphone changes at each: an event a request."""
        return write(os.path.join(self.root, name), "".join(
            f"ok {'active' if n % 2 else 'inactive'} inactive a -\n" for n in range(count)))

    def test_a_log_one_byte_short_of_its_bound_is_moved_aside_only_once_past_it(self):
        """A log of 1,048,575 bytes is written on where it is: moved aside once it has passed
        the bound, with the line that passed it, not when it is opened."""
        folder = os.path.join(self.root, "logs")
        os.makedirs(folder)
        log = os.path.join(folder, "events.log")
        with open(log, "wb") as file:
            file.write(b"x" * (LIMIT - 2) + b"\n")
        run = subprocess.run([EVENTS, "--log", log, "--interval", "0", "--count", "1", "--",
                              SCRIPTED, self.alternating("script", 1),
                              os.path.join(self.root, "position")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        with open(log + ".1", "rb") as file:
            older = file.read()
        self.assertTrue(older.startswith(b"x" * (LIMIT - 2) + b"\n"))
        self.assertGreater(len(older), LIMIT)

    def test_a_log_removed_or_moved_away_is_opened_again_at_its_path(self):
        folder = os.path.join(self.root, "logs")
        os.makedirs(folder)
        log = os.path.join(folder, "events.log")
        script = self.alternating("script", 100000)
        service = subprocess.Popen([EVENTS, "--log", log, "--interval", "0.01", "--", SCRIPTED,
                                    script, os.path.join(self.root, "position")],
                                   stdin=subprocess.DEVNULL)
        try:
            for move in (os.remove, lambda path: os.rename(path, path + ".old")):
                self.assertTrue(wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0))
                move(log)
                # Written on where it stands: a new file at the path, with the lines since.
                self.assertTrue(wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0))
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=60)
        self.assertEqual(service.returncode, 0)
        with open(log, encoding="utf-8") as file:
            self.assertIn(" microphone ", file.read())

    def test_a_rotation_that_fails_keeps_the_bound_and_says_so_once(self):
        folder = os.path.join(self.root, "logs")
        os.makedirs(os.path.join(folder, "events.log.1"))  # nothing can be moved there
        log = os.path.join(folder, "events.log")
        run_writes = LIMIT // 3
        hook = f"head -c {run_writes} /dev/zero | tr '\\0' x; echo"
        run = subprocess.run([EVENTS, "--log", log, "--interval", "0.02", "--count", "12",
                              "--exec", hook, "--", SCRIPTED, self.alternating("script", 12),
                              os.path.join(self.root, "position")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertLessEqual(os.path.getsize(log), LIMIT + run_writes + 64 * 1024)
        with open(log, encoding="utf-8", errors="replace") as file:
            said = file.read().count("cannot move the log to " + log + ".1")
        self.assertLessEqual(said, 1)

    def test_a_log_that_is_no_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.root, "events.fifo")
        os.mkfifo(fifo)
        run = subprocess.run([EVENTS, "--log", fifo, "--", SIM, os.path.join(SCENARIOS, "call.json")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, f"quorelwatch-events: the log {fifo} is not a regular file\n")

    def test_a_file_size_limit_is_a_write_error_not_a_signal(self):
        """ulimit -f below the log's bound: SIGXFSZ would kill it; the log starts again instead."""
        log = os.path.join(self.root, "events.log")
        run = subprocess.run(["/bin/sh", "-c", 'ulimit -f 4 && exec "$@"', "sh", EVENTS, "--log",
                              log, "--interval", "0", "--count", "400", "--", SCRIPTED,
                              self.alternating("script", 400), os.path.join(self.root, "position")],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertLessEqual(os.path.getsize(log), 4 * 1024)  # blocks of 512 bytes, or of 1 KiB

    def test_stderr_that_nobody_reads_wedges_nothing(self):
        """A parent that reads only stdout: every failing hook run has a line for stderr, far more
        than a pipe holds. The loop goes on, SIGTERM ends it, and nothing it started lives on."""
        pids = os.path.join(self.root, "pids")
        service = subprocess.Popen([EVENTS, "--interval", "0", "--exec-timeout", "1", "--exec",
                                    f"echo $$ >> '{pids}'; sleep 30 & exit 1", "--", SCRIPTED,
                                    self.alternating("script", 100000),
                                    os.path.join(self.root, "position")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            # 3,000 events, and as many failing runs' lines for a stderr of 64 KiB.
            for _ in range(3000):
                self.assertTrue(service.stdout.readline(), "quorelwatch-events stopped answering")
        finally:
            service.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 60  # against a hang, not a timing
            while service.poll() is None and time.monotonic() < deadline:
                service.stdout.read(65536)
                time.sleep(0.01)
            if service.poll() is None:
                service.kill()
            service.wait(timeout=60)
            service.stdout.close()
            service.stderr.close()
        self.assertEqual(service.returncode, 0)
        with open(pids, encoding="ascii") as file:
            started = [int(line) for line in file if line.strip()]
        self.assertGreater(len(started), 100)
        for pid in started[-5:]:
            self.assertTrue(wait_for(lambda: gone(pid)), f"hook {pid} lives on")

    def test_a_log_that_cannot_be_opened_is_one_line(self):
        log = os.path.join(self.root, "missing", "events.log")
        run = subprocess.run([EVENTS, "--log", log, "--", SIM, os.path.join(SCENARIOS, "call.json")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, f"quorelwatch-events: cannot open the log {log}: "
                                     "No such file or directory\n")


class Formula(unittest.TestCase):
    def test_brew_services_runs_what_the_manual_says(self):
        ruby = shutil.which("ruby")
        if ruby is None:
            self.skipTest("no ruby here to load the formula with")
        read = subprocess.run([ruby, os.path.join(SOURCE, "tests", "scripts", "formula_service.rb"),
                               FORMULA], capture_output=True, text=True, timeout=60)
        self.assertEqual(read.returncode, 0, read.stderr)
        service = json.loads(read.stdout)
        self.assertEqual(service, {
            "run": ["/opt/homebrew/opt/quorelwatch/bin/quorelwatch-events", "--service", "--log",
                    "/opt/homebrew/var/log/quorelwatch-events.log"],
            "keep_alive": True,
            "environment_variables": {
                "PATH": "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/bin:/bin:/usr/sbin:/sbin"},
        })
        with open(MANUAL, encoding="utf-8") as file:
            manual = file.read()
        self.assertIn(r"quorelwatch\-events \-\-service \-\-log \(dq$(brew \-\-prefix)/var/log/quorelwatch\-events.log\(dq",
                      manual)

    def test_the_guides_say_where_the_service_finds_its_hook_and_how_to_stop_an_agent(self):
        """brew services runs under launchd, which has no XDG_CONFIG_HOME of the shell's: the
        README promises ~/.config alone there. A bootout lasts until the next login, and an agent
        written again is booted out before it is bootstrapped."""
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        with open(MANUAL, encoding="utf-8") as file:
            manual = file.read().replace("\\-", "-")
        brew = readme.split("In the background, with Homebrew:", 1)[1].split("brew services start", 1)[0]
        self.assertIn("~/.config/quorelwatch/hook", brew)
        self.assertNotIn("$XDG_CONFIG_HOME/quorelwatch/hook", brew)
        for text in (readme, manual):
            flat = " ".join(text.split())
            self.assertIn("until the next login", flat)
            self.assertIn("remove the file as well", flat)
            self.assertIn("Bootstrap failed: 5", flat)

    def test_the_formula_loader_is_ruby_26(self):
        """macOS's own ruby is 2.6: the loader has no endless method (Ruby 3's `def x = y`)."""
        with open(os.path.join(SOURCE, "tests", "scripts", "formula_service.rb"), encoding="utf-8") as file:
            endless = [line for line in file
                       if re.match(r"\s*def\s+[^\s(]+(\s*\([^)]*\))?\s*=\s", line)]
        self.assertEqual(endless, [])

    def test_brew_test_passes_whenever_the_installed_programs_work(self):
        """The formula's own test block, run as brew test runs it, against an installation whose
        tool plays a script: it passes on every answer an installation that works can give (a
        complete one, "unknown" on a Mac with no audio device, "unsupported" on macOS 14.0 and
        14.1) and fails where the tool gives none."""
        ruby = shutil.which("ruby")
        if ruby is None:
            self.skipTest("no ruby here to load the formula with")
        root = tempfile.mkdtemp(prefix="formula-")
        self.addCleanup(shutil.rmtree, root, True)
        # A copy, not a link: the tool is looked for beside the real program.
        shutil.copy(EVENTS, os.path.join(root, "quorelwatch-events"))
        script, position = os.path.join(root, "script"), os.path.join(root, "position")
        write(os.path.join(root, "quorelwatch"),
              f'#!/bin/sh\nexec sh "{SCRIPTED}" "{script}" "{position}"\n', 0o755)
        for lines, passes in ((["ok active inactive a b"], True), (["unknown"], True),
                              (["unsupported"], True), (["ok active inactive a b", "stall"], False)):
            with self.subTest(script=lines):
                write(script, "\n".join(lines) + "\n")
                for name in os.listdir(root):
                    if name.startswith("position"):
                        os.remove(os.path.join(root, name))
                run = subprocess.run([ruby, os.path.join(SOURCE, "tests", "scripts", "formula_service.rb"),
                                      FORMULA, "test", root], capture_output=True, text=True,
                                     timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 0 if passes else 1, run.stdout + run.stderr)
                self.assertIn("brew test passes" if passes else "brew test would fail", run.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
