#!/usr/bin/env python3
"""quorelwatch-events and examples/parent.py as their users run them.

    events_users_test.py EVENTS SIM TOOL SOURCE_DIR [CLASS]

- The README's recipes (the service's hook, a busy light, a webhook, a menu-bar plug-in), taken
  from the README as written, run against the simulator behind a `quorelwatch` beside a copy of the program, each
  with the outcome its user wants.
- Every reply line (of the tool and of the simulator over every example scenario) and every
  --json line of quorelwatch-events is valid against the JSON Schemas in docs/.
- parent.py and quorelwatch-events, driven through the same table of tool behaviours, start the
  tool as often, end as they should, and leave nothing running.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

EVENTS, SIM, TOOL, SOURCE = sys.argv[1:5]
SCENARIOS = os.path.join(SOURCE, "examples", "scenarios")
SCRIPTED = os.path.join(SOURCE, "tests", "support", "scripted_tool.sh")
PARENT = os.path.join(SOURCE, "examples", "parent.py")

try:
    import jsonschema
except ImportError:  # scripts/setup installs it on Debian; elsewhere the check says it skipped
    jsonschema = None


def schema(name):
    with open(os.path.join(SOURCE, "docs", name), encoding="utf-8") as file:
        return json.load(file)


def readme_block(first, then=None):
    """The README's indented code block that begins with the line `first` (stripped), and with
    the line `then` after it when that is given."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
        lines = file.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.strip() == first and
                 (then is None or lines[i + 1].strip() == then))
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line)
    while block and not block[-1].strip():
        block.pop()
    return textwrap.dedent("\n".join(block)) + "\n"


def gone(pid):
    """Whether `pid` is gone, or a zombie that waits for a parent that may never reap it."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as file:
                if file.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


class Folder:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="events-users-")
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.path, ignore_errors=True)

    def __truediv__(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text, mode=0o644):
        with open(self / name, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(self / name, mode)
        return self / name


class Installed:
    """A copy of quorelwatch-events in FOLDER/bin, with a `quorelwatch` beside it that runs the
    simulator on the scenario named by $SCENARIO, and a `curl` that records what it would send."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder / "bin")
        os.makedirs(folder / "home")
        shutil.copy(EVENTS, folder / "bin/quorelwatch-events")
        folder.write("bin/quorelwatch", f'#!/bin/sh\nexec "{SIM}" "$SCENARIO"\n', 0o755)
        folder.write("bin/curl", f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{folder / "posted"}"\n',
                     0o755)

    def environment(self, scenario):
        return dict(os.environ, PATH=self.folder / "bin" + ":" + os.environ["PATH"],
                    HOME=self.folder / "home", SCENARIO=os.path.join(SCENARIOS, scenario))

    def run_until(self, command, scenario, lines):
        """Runs a recipe's command line until it has printed `lines` lines, then ends it as a
        user does (SIGTERM); gives what it printed."""
        process = subprocess.Popen(["/bin/sh", "-c", "exec " + command],
                                   env=self.environment(scenario), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        seen = []
        while len(seen) < lines:
            line = process.stdout.readline()
            if not line:
                break
            seen.append(line)
        process.send_signal(signal.SIGTERM)
        rest, errors = process.communicate(timeout=60)
        return seen, errors, process.returncode


class Recipes(unittest.TestCase):
    def test_the_busy_light_ends_showing_the_microphone_as_it_is(self):
        with Folder() as folder:
            installed = Installed(folder)
            command = readme_block(
                "quorelwatch-events --on microphone --exec 'echo \"$QUORELWATCH_MICROPHONE\" > "
                "~/.busylight'")
            # The call: the microphone off, on, then off again; three lines.
            seen, errors, status = installed.run_until(command, "call.json", 3)
            self.assertEqual([line.split(" ", 2)[2] for line in seen],
                             ["microphone off\n", "microphone on\n", "microphone off\n"], errors)
            self.assertEqual(status, 0, errors)
            with open(folder / "home/.busylight", encoding="utf-8") as file:
                self.assertEqual(file.read(), "off\n")

    def test_the_services_hook_sets_the_busy_light_by_a_program_on_the_path(self):
        with Folder() as folder:
            installed = Installed(folder)
            folder.write("bin/busylight", f'#!/bin/sh\necho "$1" >> "{folder / "light"}"\n',
                         0o755)
            os.makedirs(folder / "home/.config/quorelwatch")
            folder.write("home/.config/quorelwatch/hook",
                         readme_block("#!/bin/sh", 'case " $QUORELWATCH_CHANGED " in *" '
                                      'microphone "*) ;; *) exit 0 ;; esac'), 0o755)
            seen, errors, status = installed.run_until("quorelwatch-events --service",
                                                       "call.json", 9)
            self.assertEqual(status, 0, errors)
            # The call's three, then the stop's: the light ends off.
            with open(folder / "light", encoding="utf-8") as file:
                self.assertEqual(file.read(), "off\non\noff\noff\n")

    def test_the_webhook_gets_every_change_of_the_microphone_and_the_speaker_and_no_other(self):
        with Folder() as folder:
            installed = Installed(folder)
            command = readme_block("quorelwatch-events --exec '")
            seen, errors, status = installed.run_until(command, "call.json", 9)
            self.assertEqual(status, 0, errors)
            with open(folder / "posted", encoding="utf-8") as file:
                posted = file.read().splitlines()
            sent = [json.loads(line.split(" -d ", 1)[1].rsplit(" http", 1)[0]) for line in posted]
            self.assertEqual(sent, [{"microphone": "off", "speaker": "off"},
                                    {"microphone": "on", "speaker": "on"},
                                    {"microphone": "off", "speaker": "on"},
                                    {"microphone": "off", "speaker": "off"},
                                    {"microphone": "off", "speaker": "off"}], posted)  # the stop
            for line in posted:
                self.assertIn("-o /dev/null", line)
                self.assertTrue(line.endswith("http://homeassistant.local:8123/api/webhook/quorelwatch"))

    def test_a_stop_mid_call_turns_the_light_off_and_tells_the_webhook(self):
        """The headset scenario holds a call with the microphone on; a stop in its middle."""
        with Folder() as folder:
            installed = Installed(folder)
            light = readme_block(
                "quorelwatch-events --on microphone --exec 'echo \"$QUORELWATCH_MICROPHONE\" > "
                "~/.busylight'")
            seen, errors, status = installed.run_until(light, "headset.json", 1)
            self.assertEqual([line.split(" ", 2)[2] for line in seen], ["microphone on\n"], errors)
            self.assertEqual(status, 0, errors)
            with open(folder / "home/.busylight", encoding="utf-8") as file:
                self.assertEqual(file.read(), "off\n")
            webhook = readme_block("quorelwatch-events --exec '")
            seen, errors, status = installed.run_until(webhook, "headset.json", 4)
            self.assertEqual(status, 0, errors)
            with open(folder / "posted", encoding="utf-8") as file:
                posted = file.read().splitlines()
            sent = [json.loads(line.split(" -d ", 1)[1].rsplit(" http", 1)[0]) for line in posted]
            self.assertEqual(sent[0], {"microphone": "on", "speaker": "on"}, posted)
            self.assertEqual(sent[-1], {"microphone": "off", "speaker": "off"}, posted)

    def test_a_hook_installed_mid_call_lights_the_light_and_the_stop_puts_it_out(self):
        with Folder() as folder:
            installed = Installed(folder)
            folder.write("bin/busylight", f'#!/bin/sh\necho "$1" >> "{folder / "light"}"\n',
                         0o755)
            os.makedirs(folder / "home/.config/quorelwatch")
            service = subprocess.Popen(["quorelwatch-events", "--service"],
                                       env=installed.environment("headset.json"),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # The call is on before the hook is there: health ok, microphone on, ...
                for _ in range(3):
                    self.assertTrue(service.stdout.readline())
                folder.write("home/.config/quorelwatch/hook.new",
                             readme_block("#!/bin/sh", 'case " $QUORELWATCH_CHANGED " in *" '
                                          'microphone "*) ;; *) exit 0 ;; esac'), 0o755)
                os.rename(folder / "home/.config/quorelwatch/hook.new",
                          folder / "home/.config/quorelwatch/hook")
                deadline = time.monotonic() + 60  # against a hang, not a timing
                while time.monotonic() < deadline and not os.path.exists(folder / "light"):
                    time.sleep(0.01)
                with open(folder / "light", encoding="utf-8") as file:
                    self.assertEqual(file.readline(), "on\n")
            finally:
                service.send_signal(signal.SIGTERM)
                _, errors = service.communicate(timeout=60)
            self.assertEqual(service.returncode, 0, errors)
            # Lit for as long as the call went on (a run for the hook's arrival, and maybe one
            # for the events of the reply that came meanwhile), off at the stop.
            with open(folder / "light", encoding="utf-8") as file:
                shown = file.read().splitlines()
            self.assertEqual((set(shown[:-1]), shown[-1]), ({"on"}, "off"), shown)

    def test_the_plug_in_reads_a_running_service_and_looks_for_itself_after_its_stop(self):
        with Folder() as folder:
            installed = Installed(folder)
            plugin = folder.write("quorelwatch.5s.sh",
                                  readme_block("#!/bin/sh", "# quorelwatch.5s.sh"), 0o755)
            status = [EVENTS, "--status"]
            environment = installed.environment("headset.json")
            none = subprocess.run(status, env=environment, capture_output=True, text=True, timeout=60)
            self.assertEqual((none.returncode, none.stdout), (5, ""))
            self.assertIn("no service is running", none.stderr)
            service = subprocess.Popen(["quorelwatch-events", "--service"], env=environment,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                state = folder / "home/.cache/quorelwatch/state.json"
                deadline = time.monotonic() + 60  # against a hang, not a timing
                while time.monotonic() < deadline and not os.path.exists(state):
                    time.sleep(0.01)
                # The plug-in's look is the service's: a plug-in with no tool of its own to
                # start shows the call all the same.
                os.rename(folder / "bin/quorelwatch", folder / "bin/quorelwatch.away")
                run = subprocess.run([plugin], env=environment, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.stdout, "● on air\n", run.stderr)
                shown = subprocess.run(status + ["--json"], env=environment, capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                told = json.loads(shown.stdout)
                self.assertEqual((told["event"], told["microphone"]), ("state", "on"))
                self.assertRegex(told["lastComplete"], r"^\d{4}-\d\d-\d\dT")
                if jsonschema is not None:
                    jsonschema.validate(told, schema("quorelwatch-events.schema.json"))
                os.rename(folder / "bin/quorelwatch.away", folder / "bin/quorelwatch")
            finally:
                service.send_signal(signal.SIGTERM)
                _, errors = service.communicate(timeout=60)
            self.assertEqual(service.returncode, 0, errors)
            stopped = subprocess.run(status, env=environment, capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual(stopped.returncode, 5)
            self.assertRegex(stopped.stderr, r"^quorelwatch-events: no service is running: it "
                                             r"stopped at \S+ \(SIGTERM\)\n$")
            run = subprocess.run([plugin], env=environment, capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(run.stdout, "● on air\n", run.stderr)  # its own look now

    def test_the_menu_bar_plug_in_tells_each_case_apart(self):
        with Folder() as folder:
            installed = Installed(folder)
            plugin = folder.write("quorelwatch.5s.sh",
                                  readme_block("#!/bin/sh", "# quorelwatch.5s.sh"), 0o755)
            blind = folder.write("blind.json", '{"macos": [14, 5, 0], "failingListeners": '
                                               '["dev#"], "frames": [{}]}')
            for scenario, shown in [("headset.json", "● on air\n"), ("call.json", "○\n"),
                                    (blind, "… not known now\n"),
                                    ("older-macos.json", "needs macOS 14.2\n"),
                                    (None, "⚠ quorelwatch cannot start\n")]:
                if scenario is None:
                    os.remove(folder / "bin/quorelwatch")
                    scenario = "call.json"
                run = subprocess.run([plugin], env=installed.environment(scenario),
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.stdout, shown, run.stderr)


class Contracts(unittest.TestCase):
    def setUp(self):
        if jsonschema is None:
            self.skipTest("no jsonschema module here (scripts/setup installs python3-jsonschema)")

    def check(self, validator, lines, what):
        for line in lines:
            errors = list(validator.iter_errors(json.loads(line)))
            self.assertEqual(errors, [], f"{what}: {line}")

    def test_every_reply_is_valid_against_the_reply_schema(self):
        validator = jsonschema.Draft202012Validator(schema("reply.schema.json"))
        requests = "".join(f"{n}\n" for n in range(1, 13))
        for program in [[TOOL]] + [[SIM, os.path.join(SCENARIOS, name)]
                                   for name in sorted(os.listdir(SCENARIOS))]:
            run = subprocess.run(program, input=requests, capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(len(run.stdout.splitlines()), 12, program)
            self.check(validator, run.stdout.splitlines(), program[-1])

    def test_every_events_line_is_valid_against_the_events_schema(self):
        validator = jsonschema.Draft202012Validator(schema("quorelwatch-events.schema.json"))
        for name in sorted(os.listdir(SCENARIOS)):
            for once in ([], ["--once"]):
                run = subprocess.run(
                    [EVENTS, "--json", *once, *([] if once else ["--interval", "0", "--count", "8"]),
                     "--", SIM, os.path.join(SCENARIOS, name)],
                    capture_output=True, text=True, timeout=60)
                self.assertTrue(run.stdout, name)
                self.check(validator, run.stdout.splitlines(), name)
        with Folder() as folder:
            script = folder.write("script", "ok active inactive a b\ngarbage\nunknown\nchild\n"
                                            "ok inactive inactive b -\nend\n")
            run = subprocess.run([EVENTS, "--json", "--interval", "0", "--count", "8", "--",
                                  SCRIPTED, script, folder / "position"],
                                 capture_output=True, text=True, timeout=60)
            self.check(validator, run.stdout.splitlines(), "scripted")
            self.assertIn('"event":"restart"', run.stdout)
            # A stop by a signal is a line of its own.
            service = subprocess.Popen([EVENTS, "--json", "--", SIM,
                                        os.path.join(SCENARIOS, "headset.json")],
                                       stdout=subprocess.PIPE, text=True)
            first = service.stdout.readline()
            service.send_signal(signal.SIGHUP)
            rest = service.communicate(timeout=60)[0]
            self.check(validator, [first] + rest.splitlines(), "stopped")
            self.assertEqual(json.loads(rest.splitlines()[-1])["event"], "stop", rest)


# The tool behaviours that every parent meets, as scripts of the scripted tool (None: a tool
# that cannot be started), with the options each is driven with.
BEHAVIOURS = {
    "ends": ("ok active inactive a b\nend\nok active active a b\nend\n", ["--count", "6"]),
    "never starts": (None, ["--count", "3"]),  # waits of 1 and 2 s
    "stalls": ("ok active inactive a b\nstall\nok active active a b\n", ["--count", "6"]),
    "writes garbage": ("ok active inactive a b\ngarbage\nok active active a b\n",
                       ["--count", "6"]),
    "blind run": ("ok active inactive a b\n", ["--count", "6", "--restart-after-unknown", "2"]),
    "leaves a child": ("ok active inactive a b\nchild\nok active active a b\n",
                       ["--count", "6"]),
}


class Parents(unittest.TestCase):
    def drive(self, parent, behaviour):
        """How `parent` fares with `behaviour`: its status, how many tools it started, and
        whether everything it started is gone."""
        script, options = BEHAVIOURS[behaviour]
        with Folder() as folder:
            starts = folder / "starts"
            if script is None:
                tool = [folder / "missing"]
            else:
                tool = ["/bin/sh", "-c", 'echo $$ >> "$0"; exec "$@"', starts, SCRIPTED,
                        folder.write("script", script), folder / "position"]
            command = {"events": [EVENTS], "parent.py": [sys.executable, PARENT]}[parent]
            run = subprocess.run([*command, "--interval", "0", "--timeout", "3", *options,
                                  "--", *tool], capture_output=True, text=True, timeout=60)
            pids = []
            if os.path.exists(starts):
                with open(starts, encoding="ascii") as file:
                    pids = [int(line) for line in file.read().split()]
            left = [pid for pid in pids if not gone(pid)]
            # The scripted tool's children: a "sleep 600" that a stalled or a child-leaving tool
            # started would be in its group, which the parent ends.
            return run.returncode, len(pids), left, run.stdout + run.stderr

    def test_every_parent_does_the_same_with_each_tool_behaviour(self):
        for behaviour in BEHAVIOURS:
            with self.subTest(behaviour=behaviour):
                events = self.drive("events", behaviour)
                parent = self.drive("parent.py", behaviour)
                self.assertEqual(events[:2], parent[:2], f"{events[3]}\n---\n{parent[3]}")
                self.assertEqual(events[2], [], events[3])
                self.assertEqual(parent[2], [], parent[3])
                self.assertEqual(events[0], 1 if behaviour == "never starts" else 0)

    def test_nothing_a_tool_started_outlives_it(self):
        for parent in ("events", "parent.py"):
            with Folder() as folder:
                tool = ["/bin/sh", "-c", 'read r; sleep 41 & echo $! >> "$0"; exit 3',
                        folder / "children"]
                command = {"events": [EVENTS], "parent.py": [sys.executable, PARENT]}[parent]
                subprocess.run([*command, "--interval", "0", "--count", "3", "--", *tool],
                               capture_output=True, timeout=60)
                with open(folder / "children", encoding="ascii") as file:
                    children = [int(line) for line in file.read().split()]
                self.assertTrue(children, parent)
                for child in children:
                    self.assertTrue(gone(child), f"{parent}: {child} lives on")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[5:]])
