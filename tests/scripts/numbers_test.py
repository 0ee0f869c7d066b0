"""One grammar of numbers for every option of every program, and -h where --help is: a number of seconds is digits, with a
point and more digits after them if it has a fraction; a count is digits alone. Each program takes
or refuses the same spellings, and refuses in one line with status 2.

numbers_test.py EVENTS PROBE SIM SOURCE-DIR
"""
import os
import re
import subprocess
import sys
import unittest

EVENTS, PROBE, SIM, SOURCE = sys.argv[1:5]
SCENARIO = os.path.join(SOURCE, "examples", "scenarios", "older-macos.json")
PARENT = os.path.join(SOURCE, "examples", "parent.py")

TAKEN = ["0", "2", "0.5", "007", "0.25", "10.0", "0." + "0" * 400 + "1"]
REFUSED = [".5", "5.", "1e-1", "1E2", "1e-400", "+1", "-1", "-0", "0x10", " 1", "1 ", "",
           "inf", "nan", "1,5", "1_000", "\u0661", "0.5.1"]
COUNTS_TAKEN = ["0", "1", "007"]
COUNTS_REFUSED = ["1.0", "1e2", "+1", "-1", " 1", "", "0x10", "\u0661"]


def zero(spelling):
    """Whether a spelling that is taken means 0 (out of the range of a bound that must not be)."""
    return re.fullmatch(r"[0-9]+(\.[0-9]+)?", spelling) is not None and float(spelling) == 0


def run(*command):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


# Each program's way to take a number of seconds, and a count, once: (name, seconds, count).
PROGRAMS = [
    ("quorelwatch-events",
     lambda v: run(EVENTS, "--interval", v, "--count", "1", "--", SIM, SCENARIO),
     lambda v: run(EVENTS, "--interval", "0", "--count", v, "--restart-after-unknown", "1",
                   "--", SIM, SCENARIO) if v != "0" else None),
    ("quorelwatch-events --timeout",
     lambda v: run(EVENTS, "--once", "--timeout", v, "--", SIM, SCENARIO) if not zero(v) else None,
     lambda v: run(EVENTS, "--interval", "0", "--count", "1", "--restart-after-unknown", v,
                   "--", SIM, SCENARIO)),
    ("quorelwatch-probe",
     lambda v: run(PROBE, "--record", "--frames", "1", "--interval", v, SCENARIO),
     lambda v: run(PROBE, "--record", "--frames", v, SCENARIO) if v not in ("0",) else None),
    ("parent.py",
     lambda v: run(sys.executable, PARENT, "--interval", v, "--count", "1", "--", SIM, SCENARIO),
     lambda v: run(sys.executable, PARENT, "--interval", "0", "--count", v, "--", SIM, SCENARIO)
     if v != "0" else None),
]


class Numbers(unittest.TestCase):
    def check(self, name, spelling, result, taken):
        if result is None:
            return  # out of this option's range, which its own tests hold
        shown = f"{name} {spelling!r}: {result.stderr}"
        if taken:
            self.assertNotEqual(result.returncode, 2, shown)
        else:
            self.assertEqual(result.returncode, 2, shown)
            self.assertEqual(result.stdout, "", shown)
            self.assertEqual(result.stderr.count("\n"), 1, shown)
            self.assertTrue(result.stderr.endswith("\n"), shown)
            self.assertNotIn("Traceback", result.stderr, shown)

    def test_seconds(self):
        for name, seconds, _ in PROGRAMS:
            for spelling in TAKEN:
                with self.subTest(program=name, spelling=spelling):
                    self.check(name, spelling, seconds(spelling), True)
            for spelling in REFUSED:
                with self.subTest(program=name, spelling=spelling):
                    self.check(name, spelling, seconds(spelling), False)

    def test_counts(self):
        for name, _, count in PROGRAMS:
            for spelling in COUNTS_TAKEN:
                with self.subTest(program=name, spelling=spelling):
                    self.check(name, spelling, count(spelling), True)
            for spelling in COUNTS_REFUSED:
                with self.subTest(program=name, spelling=spelling):
                    self.check(name, spelling, count(spelling), False)


class Help(unittest.TestCase):
    def test_h_is_help_and_its_page_says_so(self):
        for program in (EVENTS, PROBE, SIM):
            name = os.path.basename(program)
            with self.subTest(program=name):
                short, long = run(program, "-h"), run(program, "--help")
                self.assertEqual((short.returncode, short.stdout), (0, long.stdout))
                with open(os.path.join(SOURCE, "docs", name + ".1"), encoding="utf-8") as page:
                    self.assertIn(r"\fB\-h", page.read())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
