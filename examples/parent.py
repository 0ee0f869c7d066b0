#!/usr/bin/env python3
"""A small parent process for quorelwatch: it starts the tool (or the simulator with a scenario),
sends it a request every interval, and prints in plain words each change that the replies show.

    examples/parent.py [--interval SECONDS] [--count N] [--restart-after-unknown N] -- COMMAND [ARGUMENT ...]

    examples/parent.py -- build/src/quorelwatch
    examples/parent.py --interval 0.2 --count 6 -- build/sim/quorelwatch-sim examples/scenarios/call.json

Standard library only. It stops after --count requests (0: until Ctrl-C), at Ctrl-C, or when the
tool ends; a tool that ends early, cannot start or answers with something that is not a reply line
gets one line on stderr and exit status 1. After --restart-after-unknown "unknown" replies in a row
(30 unless given; 0 never) it starts the tool again, as a parent should: a tool whose listeners
could not be registered again after an audio-server restart answers "unknown" until it ends.
"""

import argparse
import json
import math
import os
import select
import signal
import subprocess
import sys

LONGEST_LINE = 64 * 1024
USAGE = ("usage: parent.py [--interval SECONDS] [--count N] [--restart-after-unknown N] "
         "-- COMMAND [ARGUMENT ...]")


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


def changes(previous, last_complete, baseline, reply):
    """Lines in plain words for what this reply changes.

    "health" is compared with the previous reply. The other members mean something only in a
    complete reply ("health" "ok"), so they are compared with the last complete one: a reply
    that could not be completed says nothing new about them. "topology" is compared only with
    the same tool's (`baseline`): a new tool's counters start afresh.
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
    if baseline is not None and baseline != reply.get("topology"):
        lines.append("audio devices changed")
    if last_complete.get("processEpoch") != reply.get("processEpoch"):
        lines.append("a meeting-app instance started or ended")
    return lines


def shown(text):
    """Text as a message quotes it: escaped (controls and bidirectional controls included),
    cut short after 200 characters."""
    return repr(text[:200]) + ("…" if len(text) > 200 else "")


class Interrupted:
    """Ctrl-C sets a flag and wakes the wait between requests; the loop looks at the flag only
    between whole lines, so no line is ever cut."""

    def __init__(self):
        self.flag = False
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGINT, self._handle)

    def _handle(self, _signum, _frame):
        self.flag = True

    def sleep(self, seconds):
        if seconds > 0 and not self.flag:
            select.select([self.wake_read], [], [], seconds)


class Tool:
    def __init__(self, command):
        self.command = command
        self.name = os.path.basename(command[0])
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.input_open = True

    def send(self, seq):
        """Writes one request; a tool that closed its input is found out at the read that
        follows, after whatever it printed before it ended."""
        if not self.input_open:
            return
        try:
            self.process.stdin.write(f"{seq}\n".encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            self.input_open = False

    def read_line(self):
        """The next line (bytes, without its line feed), None at the end of output, or a line of
        more than LONGEST_LINE bytes, cut there (read in bounded memory)."""
        line = self.process.stdout.readline(LONGEST_LINE + 1)
        if not line:
            return None
        return line[:-1] if line.endswith(b"\n") else line

    def ending(self):
        """One line saying how the tool ended."""
        try:
            status = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return f"{self.name} stopped answering"
        if status < 0:
            try:
                return f"{self.name} was killed by signal {signal.Signals(-status).name}"
            except ValueError:
                return f"{self.name} was killed by signal {-status}"
        return f"{self.name} ended with status {status}"

    def close(self, at_once=False):
        """Ends the tool's input and waits for it (at most 5 s); a tool that has answered out of
        turn is killed at once."""
        if at_once and self.process.poll() is None:
            self.process.kill()
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start(command):
    try:
        return Tool(command)
    except OSError as error:
        print(f"cannot start {command[0]}: {error.strerror or error}", file=sys.stderr)
        return None


def serve(args, command, interrupted):
    tool = start(command)
    if tool is None:
        return 1
    previous = None
    last_complete = None
    baseline = None
    unknown_run = 0
    seq = 0
    failed = False
    try:
        while (args.count == 0 or seq < args.count) and not interrupted.flag:
            seq += 1
            tool.send(seq)
            line = tool.read_line()
            if line is None:
                if interrupted.flag:
                    return 0
                print(tool.ending(), file=sys.stderr)
                return 1
            text = line.decode("utf-8", errors="replace")
            try:
                if len(line) > LONGEST_LINE:
                    raise ValueError
                reply = json.loads(text)
                if not isinstance(reply, dict):
                    raise ValueError
            except (ValueError, RecursionError):
                print(f"not a reply line: {shown(text)}", file=sys.stderr)
                failed = True
                return 1
            if reply.get("seq") != seq:
                print(f"reply {shown(str(reply.get('seq')))} answers no request of ours",
                      file=sys.stderr)
                failed = True
                return 1
            for change in changes(previous, last_complete, baseline, reply):
                print(f"request {seq}: {change}", flush=True)
            previous = reply
            if reply.get("health") == "ok":
                last_complete = reply
                baseline = reply.get("topology")
            unknown_run = unknown_run + 1 if reply.get("health") == "unknown" else 0
            if args.restart_after_unknown and unknown_run >= args.restart_after_unknown:
                print(f"request {seq}: the tool answered \"unknown\" {unknown_run} times in a "
                      f"row; starting it again", flush=True)
                tool.close()
                tool = start(command)
                if tool is None:
                    return 1
                unknown_run = 0
                baseline = None
            if args.count == 0 or seq < args.count:
                interrupted.sleep(args.interval)
    finally:
        if tool is not None:
            tool.close(at_once=failed)
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"parent.py: {message} ({USAGE})\n")


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 <= value <= 86400):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds from 0 to 86400")
    return value


def count(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of 0 or more")
    return value


def main(argv):
    parser = Parser(
        usage=USAGE[len("usage: "):],
        description="Start quorelwatch (or the simulator with a scenario), send it a request "
                    "every interval, and print each change that its replies show.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--interval", type=seconds, default=1.0,
                        help="seconds between requests, from 0 to 86400")
    parser.add_argument("--count", type=count, default=0,
                        help="how many requests to send; 0 sends them until Ctrl-C")
    parser.add_argument("--restart-after-unknown", type=count, default=30,
                        help="start the tool again after this many \"unknown\" replies in a "
                             "row; 0 never")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="after --, the tool to start and its arguments")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("name the tool to start, after --")
    return serve(args, command, Interrupted())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
