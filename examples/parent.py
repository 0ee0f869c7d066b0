#!/usr/bin/env python3
"""A small parent process for quorelwatch: starts the tool (or the simulator with a scenario),
sends a request every interval, and prints each change of what the replies say as one line.

    examples/parent.py [--interval SECONDS] [--count N] -- COMMAND [ARGUMENT ...]

    examples/parent.py -- build/src/quorelwatch
    examples/parent.py --interval 0.2 --count 6 -- build/sim/quorelwatch-sim examples/scenarios/call.json

Standard library only. Stops after --count requests, at Ctrl-C, or when the tool ends.
"""

import argparse
import json
import subprocess
import sys
import time

STATE = ("input", "output", "topology", "processEpoch")
FINGERPRINTS = ("topology", "processEpoch")
MEANING = {
    "topology": "the devices, a device change, or the devices in the meeting app's use changed",
    "processEpoch": "a meeting-app instance started or ended",
}


def shown(member, value):
    if member in FINGERPRINTS:
        return value[:12] if value else "(none)"
    return value


def changes(previous, last_complete, reply):
    """Readable lines for what this reply changes.

    "health" is compared with the previous reply. The other members mean something only in a
    complete reply ("health" "ok"), so they are compared with the last complete one: a reply
    that could not be completed says nothing new about them.
    """
    lines = []
    health = reply.get("health")
    if previous is None:
        lines.append(f"health is {health}")
    elif previous.get("health") != health:
        lines.append(f"health {previous.get('health')} -> {health}")
    if health != "ok":
        return lines
    for member in STATE:
        value = reply.get(member)
        if last_complete is None:
            lines.append(f"{member} is {shown(member, value)}")
        elif last_complete.get(member) != value:
            before = last_complete.get(member)
            line = f"{member} {shown(member, before)} -> {shown(member, value)}"
            if member in MEANING and before and value:
                line += f" ({MEANING[member]})"
            lines.append(line)
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between requests")
    parser.add_argument("--count", type=int, default=0, help="requests to send; 0 for no end")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="the tool and its arguments")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("name the tool to start, after --")

    tool = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            bufsize=1)
    previous = None
    last_complete = None
    seq = 0
    try:
        while args.count == 0 or seq < args.count:
            seq += 1
            tool.stdin.write(f"{seq}\n")
            tool.stdin.flush()
            line = tool.stdout.readline()
            if not line:
                print("the tool ended", file=sys.stderr)
                return 1
            reply = json.loads(line)
            if reply.get("seq") != seq:
                print(f"reply {reply.get('seq')} answers no request of ours", file=sys.stderr)
                return 1
            for change in changes(previous, last_complete, reply):
                print(f"seq {seq}: {change}", flush=True)
            previous = reply
            if reply.get("health") == "ok":
                last_complete = reply
            if args.interval > 0 and (args.count == 0 or seq < args.count):
                time.sleep(args.interval)
    except KeyboardInterrupt:
        pass
    finally:
        tool.stdin.close()
        tool.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
