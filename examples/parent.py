#!/usr/bin/env python3
"""A small parent process for quorelwatch: it starts the tool (or the simulator with a scenario),
sends it a request every interval, and prints in plain words each change that the replies show.

    examples/parent.py [--interval SECONDS] [--count N] -- COMMAND [ARGUMENT ...]

    examples/parent.py -- build/src/quorelwatch
    examples/parent.py --interval 0.2 --count 6 -- build/sim/quorelwatch-sim examples/scenarios/call.json

Standard library only. It stops after --count requests, at Ctrl-C, or when the tool ends; a tool
that ends early, cannot start or answers with something that is not a reply line gets one line
on stderr and exit status 1.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time


def activity(reply):
    microphone = "on" if reply.get("input") == "active" else "off"
    speaker = "on" if reply.get("output") == "active" else "off"
    return f"meeting app: microphone {microphone}, speaker {speaker}"


HEALTH = {
    "ok": "the tool sees the audio system",
    "unknown": "the tool could not take a complete look this time (devices changing, or a "
               "property that could not be read); the next request looks again",
    "unsupported": "this Mac cannot tell: macOS 14.2 or later is needed",
}


def changes(previous, last_complete, reply):
    """Lines in plain words for what this reply changes.

    "health" is compared with the previous reply. The other members mean something only in a
    complete reply ("health" "ok"), so they are compared with the last complete one: a reply
    that could not be completed says nothing new about them.
    """
    lines = []
    health = reply.get("health")
    if previous is None or previous.get("health") != health:
        lines.append(HEALTH.get(health, f"the tool answers health {health!r}"))
    if health != "ok":
        return lines
    if last_complete is None:
        lines.append(activity(reply))
        if not reply.get("processEpoch"):
            lines.append("no meeting-app instance is running")
        return lines
    if (last_complete.get("input"), last_complete.get("output")) != (
            reply.get("input"), reply.get("output")):
        lines.append(activity(reply))
    if last_complete.get("topology") != reply.get("topology"):
        lines.append("audio devices changed")
    if last_complete.get("processEpoch") != reply.get("processEpoch"):
        lines.append("a meeting-app instance started or ended")
    return lines


def ending(name, tool):
    """One line saying how the tool ended."""
    try:
        status = tool.wait(timeout=5)
    except subprocess.TimeoutExpired:
        return f"{name} stopped answering"
    if status < 0:
        try:
            return f"{name} was killed by signal {signal.Signals(-status).name}"
        except ValueError:
            return f"{name} was killed by signal {-status}"
    return f"{name} ended with status {status}"


def serve(args, command, name):
    try:
        tool = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, bufsize=1, errors="replace")
    except OSError as error:
        print(f"cannot start {command[0]}: {error.strerror or error}", file=sys.stderr)
        return 1
    previous = None
    last_complete = None
    seq = 0
    try:
        while args.count == 0 or seq < args.count:
            seq += 1
            try:
                tool.stdin.write(f"{seq}\n")
                tool.stdin.flush()
            except BrokenPipeError:
                print(ending(name, tool), file=sys.stderr)
                return 1
            line = tool.stdout.readline()
            if not line:
                print(ending(name, tool), file=sys.stderr)
                return 1
            try:
                reply = json.loads(line)
                if not isinstance(reply, dict):
                    raise ValueError
            except ValueError:
                print(f"not a reply line: {line.rstrip()[:200]!r}", file=sys.stderr)
                return 1
            if reply.get("seq") != seq:
                print(f"reply {reply.get('seq')!r} answers no request of ours", file=sys.stderr)
                return 1
            for change in changes(previous, last_complete, reply):
                print(f"request {seq}: {change}", flush=True)
            previous = reply
            if reply.get("health") == "ok":
                last_complete = reply
            if args.interval > 0 and (args.count == 0 or seq < args.count):
                time.sleep(args.interval)
    finally:
        try:
            tool.stdin.close()
        except BrokenPipeError:
            pass
        try:
            tool.wait(timeout=5)
        except subprocess.TimeoutExpired:
            tool.kill()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        description="Start quorelwatch (or the simulator with a scenario), send it a request "
                    "every interval, and print each change that its replies show.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between requests")
    parser.add_argument("--count", type=int, default=0,
                        help="how many requests to send; 0 sends them until Ctrl-C")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="after --, the tool to start and its arguments")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("name the tool to start, after --")
    try:
        return serve(args, command, os.path.basename(command[0]))
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
