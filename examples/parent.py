#!/usr/bin/env python3
"""A small parent process for quorelwatch: it starts the tool (or the simulator with a scenario),
sends it a request every interval, and prints in plain words each change that the replies show.

    examples/parent.py [--interval SECONDS] [--count N] [--restart-after-unknown N]
                       [--timeout SECONDS] -- COMMAND [ARGUMENT ...]

    examples/parent.py -- build-release/src/quorelwatch
    examples/parent.py --interval 0.2 --count 6 -- build-release/sim/quorelwatch-sim examples/scenarios/call.json

Standard library only, with quorelwatch_replies.py beside it (the protocol's strict reply
reader); copy both. It stops after --count requests or --count failed starts (0: until Ctrl-C),
or at Ctrl-C; when no complete reply came, it says so in one line on stderr and exits 1.
Ctrl-C, at whatever moment, ends it with the line "parent.py: interrupted" on stderr and exit
status 130, once the tool is ended. It follows the rules of docs/embedding.md: the tool runs in
a process group of its own, and ending it closes its input, then kills the whole group after a
second. It starts the tool again, in one plain line: when the tool ends (told by its exit, even
while a child of its own holds its output), when a request gets no reply within --timeout
seconds (5 unless given), when the tool answers with anything but the reply to the request, and after
--restart-after-unknown "unknown" replies in a row (30 unless given; 0 never): a tool whose
listeners could not be registered again after an audio-server restart answers "unknown" until
it ends. When the new tool answers "unknown" from its start too, the run before the next start
doubles (30, 60, 120 ... up to 3600 replies); a complete reply sets it back. A tool that had
answered is started again at once; a start that fails, or a tool that ends before its first
reply, is tried again after 1, 2, 4 ... up to 60 seconds, the same reason told once. Output that
cannot be written ends it with one line and status 1; a reader that has gone ends it in silence,
as a filter.
"""

# First of all, before any import: a Ctrl-C from here on is noted, never raised in the middle of
# an import, where Python may take it for an error of a clean-up and go on.
import _signal

EARLY_INTERRUPTS = []
if __name__ == "__main__":
    _signal.signal(_signal.SIGINT, lambda *_: EARLY_INTERRUPTS.append(True))

try:
    import argparse
    import math
    import re
    import os
    import select
    import signal
    import subprocess
    import sys
    import time

    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    import quorelwatch_replies as replies

    # A Ctrl-C noted above ends main() at once, once its own handler is in place.
except KeyboardInterrupt:  # Ctrl-C before the first line's handler was in place
    import sys

    sys.stderr.write("parent.py: interrupted\n")
    raise SystemExit(130) from None

USAGE = ("usage: parent.py [--interval SECONDS] [--count N] [--restart-after-unknown N] "
         "[--timeout SECONDS] -- COMMAND [ARGUMENT ...]")
# How long a tool that is being ended may take to exit before it is killed.
END_BOUND = 1.0
# The longest wait between starts that keep failing.
LONGEST_WAIT = 60.0
# The longest run of "unknown" replies before a new tool, however often the run has doubled.
LONGEST_RUN = 3600


def activity(reply):
    microphone = "on" if reply.get("input") == "active" else "off"
    speaker = "on" if reply.get("output") == "active" else "off"
    return f"meeting app: microphone {microphone}, speaker {speaker}"


HEALTH = {
    "ok": "the tool sees the audio system",
    "unknown": "the tool could not take a complete look this time (devices changing, or a "
               "property that could not be read); the next request looks again",
    "unsupported": "this system cannot tell: macOS 14.2 or later is needed",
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
    """Ctrl-C sets a flag and wakes whatever wait is in progress (between requests, or for a
    reply); the loop looks at the flag only between whole lines, so no line is ever cut."""

    def __init__(self):
        self.flag = False
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGINT, self._handle)
        # A tool's end wakes the wait too: it is told by its exit, not by the end of its output.
        signal.signal(signal.SIGCHLD, lambda *_: None)

    def _handle(self, _signum, _frame):
        self.flag = True

    def wait(self, fds, seconds):
        """The fds of `fds` that are ready within `seconds` (None: no limit); none once Ctrl-C
        came."""
        if self.flag:
            return []
        ready, _, _ = select.select(list(fds) + [self.wake_read], [], [], seconds)
        if self.wake_read in ready:
            try:
                os.read(self.wake_read, 512)
            except BlockingIOError:
                pass
        return [] if self.flag else [fd for fd in ready if fd != self.wake_read]

    def sleep(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.flag and (left := deadline - time.monotonic()) > 0:
            self.wait([], left)


TIMED_OUT = object()
INTERRUPTED = object()


class Tool:
    def __init__(self, command):
        self.command = command
        self.name = os.path.basename(command[0])
        # A process group of its own, so that ending the tool ends whatever it started.
        group = ({"process_group": 0} if sys.version_info >= (3, 11)
                 else {"preexec_fn": os.setpgrp})
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        bufsize=0, **group)
        self.output = self.process.stdout.fileno()
        os.set_blocking(self.output, False)
        self.pending = bytearray()
        self.ended = False
        self.input_open = True

    def send(self, seq):
        """Writes one request; a tool that closed its input is found out at the read that
        follows, after whatever it printed before it ended."""
        if not self.input_open:
            return
        try:
            self.process.stdin.write(f"{seq}\n".encode())
        except BrokenPipeError:
            self.input_open = False

    def read_line(self, timeout, interrupted):
        """The next line (bytes, without its line feed); None at the end of output; TIMED_OUT
        when none came within `timeout` seconds; INTERRUPTED at Ctrl-C. A line longer than a
        reply can be is cut there: it is no reply, whatever follows."""
        deadline = time.monotonic() + timeout
        while True:
            end = self.pending.find(b"\n", 0, replies.LONGEST_REPLY + 1)
            if end >= 0:
                line = bytes(self.pending[:end])
                del self.pending[:end + 1]
                return line
            if len(self.pending) > replies.LONGEST_REPLY or (self.ended and self.pending):
                line = bytes(self.pending[:replies.LONGEST_REPLY + 1])
                self.pending.clear()
                return line
            if self.ended:
                return None
            exited = self.process.poll() is not None
            left = deadline - time.monotonic()
            if not exited:
                if left <= 0:
                    return TIMED_OUT
                if not interrupted.wait([self.output], left):
                    if interrupted.flag:
                        return INTERRUPTED
                    continue
            try:
                chunk = os.read(self.output, 65536)
            except BlockingIOError:  # nothing more now: what it wrote before it exited is read
                chunk = None
            if chunk:
                self.pending += chunk
            elif chunk is not None or exited:
                self.ended = True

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
        """Ends the tool's input and waits for it to exit, at most END_BOUND seconds, then kills
        its whole group (whatever it started goes with it); a tool that has answered out of turn
        is killed at once."""
        if at_once:
            self.kill_group()
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=END_BOUND)
        except subprocess.TimeoutExpired:
            pass
        self.kill_group()
        self.process.wait()
        self.process.stdout.close()

    def kill_group(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def start(command):
    """The tool, and None; or None and why it cannot be started."""
    try:
        return Tool(command), None
    except OSError as error:
        return None, f"cannot start {command[0]}: {error.strerror or error}"


class WriteFailed(Exception):
    """Our own output cannot be written (a full disk, say)."""


def say(line):
    try:
        print(line, flush=True)
    except BrokenPipeError:
        raise
    except OSError as error:
        raise WriteFailed(error.strerror or str(error)) from None


def serve(args, command, interrupted):
    tool = None
    previous = None
    last_complete = None
    baseline = None
    unknown_run = 0
    run = args.restart_after_unknown  # "unknown" replies in a row before a new tool
    seq = 0
    failed_starts = 0
    answered = False  # the running tool gave a reply
    wait = 1.0  # before the next start, while starts keep failing
    told = None  # the reason told once while starts keep failing

    def more():
        return args.count == 0 or (seq < args.count and failed_starts < args.count)

    def back_off(reason, tell):
        """A start that failed, or a tool that never answered: the reason told once while it
        stays the same (`tell` gets the wait to add, or "" at the last try), then a wait that
        doubles."""
        nonlocal wait, told
        if reason != told:
            tell(f" in {wait:g} s" if more() else "")
            told = reason
        if more():
            interrupted.sleep(wait)
            wait = min(wait * 2, LONGEST_WAIT)

    def again(reason):
        """After the tool was ended: at once when it had answered, else after back_off."""
        nonlocal wait, told
        line = f"request {seq}: {reason}; starting the tool again"
        if answered:
            wait, told = 1.0, None
            say(line)
            return
        back_off(reason, lambda after: say(line + after))

    try:
        while more() and not interrupted.flag:
            if tool is None:
                tool, why = start(command)
                if tool is None:
                    failed_starts += 1
                    back_off(why, lambda after, why=why: print(
                        why + (f"; trying again{after}" if after else ""), file=sys.stderr))
                    continue
                answered = False
                unknown_run = 0
                baseline = None
            seq += 1
            tool.send(seq)
            line = tool.read_line(args.timeout, interrupted)
            if line is INTERRUPTED:
                raise KeyboardInterrupt
            if line is None:
                ending = tool.ending()
                if interrupted.flag:  # Ctrl-C from a terminal ends the tool too
                    raise KeyboardInterrupt
                tool.close()
                tool = None
                again(ending)
                continue
            why = None
            if line is TIMED_OUT:
                why = f"no reply within {args.timeout:g} s"
            else:
                try:
                    reply = replies.parse(line, seq)
                except replies.BadReply as bad:
                    text = line.decode("utf-8", errors="replace")
                    why = f"not a reply ({bad}): {shown(text)}"
            if why is not None:
                # A tool that stalls or answers out of turn is ended and started again.
                tool.close(at_once=line is not TIMED_OUT)
                tool = None
                again(why)
                continue
            answered = True
            wait, told = 1.0, None
            for change in changes(previous, last_complete, baseline, reply):
                say(f"request {seq}: {change}")
            previous = reply
            if reply["health"] == "ok":
                last_complete = reply
                baseline = reply["topology"]
            unknown_run = unknown_run + 1 if reply["health"] == "unknown" else 0
            if reply["health"] == "ok":
                run = args.restart_after_unknown  # a tool that sees: back to the first run
            if run and unknown_run >= run:
                say(f"request {seq}: the tool answered \"unknown\" {unknown_run} times in a "
                    f"row; starting it again")
                tool.close()
                tool = None
                # The new tool gets twice the run, unless it sees (a complete reply sets the
                # run back): a Mac with no audio device costs a few starts a day.
                run = min(run * 2, max(LONGEST_RUN, args.restart_after_unknown))
                continue
            if more():
                interrupted.sleep(args.interval)
        if interrupted.flag:
            raise KeyboardInterrupt
    finally:
        if tool is not None:
            tool.close()
    if last_complete is None:
        print("parent.py: no complete reply came", file=sys.stderr)
        return 1
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"parent.py: {message} ({USAGE})\n")


def seconds(low, high, low_allowed=True):
    def parse(text):
        # Digits, and a point and more digits after them: 2, 0.5 (not .5, 5., 1e-1 or +1).
        value = float(text) if re.fullmatch(r"[0-9]+(\.[0-9]+)?", text, re.ASCII) else math.nan
        if not (math.isfinite(value) and (low <= value if low_allowed else low < value) and
                value <= high):
            shown_text = text[:40] + ("…" if len(text) > 40 else "")
            more = f"from {low:g}" if low_allowed else f"greater than {low:g}"
            raise argparse.ArgumentTypeError(
                f"{shown_text!r} is not a number of seconds {more} to {high:g}")
        return value
    return parse


def count(text):
    value = int(text, 10) if text.isascii() and text.isdigit() and len(text) <= 18 else -1
    if value < 0:
        shown_text = text[:40] + ("…" if len(text) > 40 else "")
        raise argparse.ArgumentTypeError(f"{shown_text!r} is not a whole number of 0 or more")
    return value


def main(argv):
    interrupted = Interrupted()
    if EARLY_INTERRUPTS:
        raise KeyboardInterrupt  # came before our handler, nothing started yet
    parser = Parser(
        usage=USAGE[len("usage: "):],
        description="Start quorelwatch (or the simulator with a scenario), send it a request "
                    "every interval, and print each change that its replies show.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--interval", type=seconds(0, 86400), default=1.0, metavar="SECONDS",
                        help="seconds between requests, from 0 to 86400")
    parser.add_argument("--count", type=count, default=0, metavar="N",
                        help="how many requests to send; 0 sends them until Ctrl-C")
    parser.add_argument("--restart-after-unknown", type=count, default=30, metavar="N",
                        help="start the tool again after this many \"unknown\" replies in a "
                             "row; 0 never")
    parser.add_argument("--timeout", type=seconds(0, 86400, low_allowed=False), default=5.0,
                        metavar="SECONDS",
                        help="seconds a request waits for its reply before the tool is ended "
                             "and started again")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="after --, the tool to start and its arguments")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("name the tool to start, after --")
    if sys.stdout is None:  # started with its standard output closed
        raise WriteFailed("standard output is closed")
    return serve(args, command, interrupted)


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
    except KeyboardInterrupt:
        print("parent.py: interrupted", file=sys.stderr)
        status = 130
    except BrokenPipeError:
        # Whoever read our output has gone: end in silence, as a filter does.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    except WriteFailed as error:
        print(f"parent.py: cannot write: {error}", file=sys.stderr)
        status = 1
    sys.exit(status)
