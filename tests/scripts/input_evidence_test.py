#!/usr/bin/env python3
"""scripts/macos-input-evidence against a stand-in Mac: system_profiler, rec and the probe are
scripts. The probe shows rec's pid on its one process object, with the scope lists that the case
gives. Whatever it finds, the script exits 0 and says what it found in one workflow notice.

    input_evidence_test.py INPUT_EVIDENCE"""

import json
import os
import subprocess
import sys
import tempfile

script = sys.argv[1]
PROBE = "#!" + sys.executable + r'''
import json, os, sys
if os.environ.get("FAKE_PROBE_FAILS"):
    sys.exit(3)
if "--record" in sys.argv:
    print('{"frames": []}')
    sys.exit(0)
look = json.load(open(os.environ["FAKE_LOOK"]))
pid_file = os.environ["FAKE_PID_FILE"]
if os.path.exists(pid_file) and look["processes"]:
    look["processes"][0]["ppid"] = {"value": int(open(pid_file).read())}
print(json.dumps(look))
'''
WITH_INPUT = {"SPAudioDataType": [{"_items": [{"_name": "MacBook Pro Microphone",
                                               "coreaudio_device_input": 1}]}]}
WITHOUT_INPUT = {"SPAudioDataType": [{"_items": [{"_name": "Speakers",
                                                  "coreaudio_device_output": 2}]}]}


def look(global_list, input_list):
    return {"processes": [{"id": 100, "piri": {"value": 1}, "piro": {"value": 0},
                           "ppid": {"value": -5}, "pdv#": {"value": global_list},
                           "pdv#input": {"value": input_list}, "pdv#output": {"value": []}}]}


CASES = [
    # (name, devices shown, look, rec present, probe fails, words, evidence kept)
    ("no input device", WITHOUT_INPUT, look([], []), True, False, ["has no input device"], False),
    ("no capture program", WITH_INPUT, look([], []), False, False, ["no capture program"], False),
    ("the global list holds it", WITH_INPUT, look([41, 42], [41]), True, False,
     ["global 'pdv#' held its input device [41], and the input scope did"], True),
    ("the global list lacks it", WITH_INPUT, look([42], [41]), True, False,
     ["global 'pdv#' did not hold its input device [41]"], True),
    ("the input scope is empty", WITH_INPUT, look([42], []), True, False,
     ["input scope listed no device"], True),
    ("the probe fails", WITH_INPUT, look([41], [41]), True, True, ["gathering stopped"], False),
]

failures = 0
with tempfile.TemporaryDirectory() as work:
    build = os.path.join(work, "build")
    bin_dir = os.path.join(work, "bin")
    bare_dir = os.path.join(work, "bare")
    for folder in (os.path.join(build, "probe"), bin_dir, bare_dir):
        os.makedirs(folder)
    scripts = {
        os.path.join(build, "probe", "quorelwatch-probe"): PROBE,
        os.path.join(bin_dir, "rec"): '#!/bin/sh\necho $$ > "$FAKE_PID_FILE"\nexec sleep 20\n',
    }
    for folder in (bin_dir, bare_dir):
        scripts[os.path.join(folder, "system_profiler")] = '#!/bin/sh\ncat "$FAKE_DEVICES"\n'
    for path, text in scripts.items():
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(path, 0o755)
    for number, (name, devices, shown, rec, fails, words, kept) in enumerate(CASES):
        pid_file = os.path.join(work, f"rec-{number}.pid")
        files = {"look.json": shown, "devices.json": devices}
        for file, value in files.items():
            with open(os.path.join(work, file), "w", encoding="utf-8") as out:
                json.dump(value, out)
        evidence = os.path.join(work, f"evidence-{number}")
        env = dict(os.environ, FAKE_LOOK=os.path.join(work, "look.json"), FAKE_PID_FILE=pid_file,
                   FAKE_DEVICES=os.path.join(work, "devices.json"),
                   # Only the system's own folders besides: a rec installed here is not found.
                   PATH=os.pathsep.join([bin_dir if rec else bare_dir, "/usr/bin", "/bin"]))
        if fails:
            env["FAKE_PROBE_FAILS"] = "1"
        run = subprocess.run([sys.executable, script, build, "--evidence", evidence,
                              "--seconds", "20"], capture_output=True, text=True, env=env,
                             timeout=50)
        notices = [line for line in run.stdout.splitlines() if line.startswith("::notice")]
        has = all(os.path.isfile(os.path.join(evidence, f)) for f in
                  ("input-evidence-look.json", "input-evidence-recording.json"))
        if (run.returncode != 0 or len(notices) != 1 or not all(w in notices[0] for w in words)
                or has != kept or run.stderr):
            print(f"FAILED: {name}: status {run.returncode}, stdout {run.stdout!r}, "
                  f"stderr {run.stderr[-300:]!r}, evidence kept: {has}")
            failures += 1
sys.exit(1 if failures else 0)
