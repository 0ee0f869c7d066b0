#!/usr/bin/env python3
"""quorelwatch-events --mqtt against a real Mosquitto broker of the test's own, on a free port of
loopback in a temporary folder (with a password file, and a TLS listener on certificates made
here with openssl), read with mosquitto_sub as a subscriber would.

    mqtt_test.py EVENTS SIM SOURCE_DIR

- What a subscriber sees: the state's topics, retained; the state object valid against the
  events schema; Home Assistant's discovery configs with the fields its documentation names; the
  stop: availability offline, the microphone and speaker as they were.
- The broker's faults: down at the start, restarted mid-call, a kill -9 of quorelwatch-events
  (the will), a wrong password, TLS with the test's CA and without it.
- The README's "Home Assistant over MQTT" recipe as written, under --service.
- Reply sequences, broker outages and stops nobody chose: the last retained state of every topic
  is the last held state, and availability says offline after a stop.
"""

import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

EVENTS, SIM, SOURCE = (os.path.abspath(path) for path in sys.argv[1:4])
SCENARIOS = os.path.join(SOURCE, "examples", "scenarios")
SCRIPTED = os.path.join(SOURCE, "tests", "support", "scripted_tool.sh")
MOSQUITTO = shutil.which("mosquitto") or next(
    (p for p in ("/usr/sbin/mosquitto", "/opt/homebrew/sbin/mosquitto", "/usr/local/sbin/mosquitto")
     if os.path.exists(p)), None)
SUB = shutil.which("mosquitto_sub")
PASSWD = shutil.which("mosquitto_passwd") or next(
    (p for p in ("/usr/bin/mosquitto_passwd", "/opt/homebrew/bin/mosquitto_passwd")
     if os.path.exists(p)), None)
try:
    import jsonschema
except ImportError:
    jsonschema = None


def built_with_mqtt():
    run = subprocess.run([EVENTS, "--once", "--mqtt", "mqtt://127.0.0.1:1"],
                         capture_output=True, text=True, timeout=60)
    return "this build has no MQTT" not in run.stderr


def wait_for(holds, seconds=60):
    """Whether `holds()` came true within `seconds` (a bound against a hang, not a timing)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if holds():
            return True
        time.sleep(0.05)
    return holds()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """A mosquitto of the test's own: anonymous, with a password file, or TLS."""

    def __init__(self, folder, kind="plain", port=None):
        self.folder, self.kind = folder, kind
        self.port = port or free_port()
        self.process = None
        # As root, mosquitto would become the user "mosquitto", who cannot read this folder.
        lines = [f"listener {self.port} 127.0.0.1", "persistence false",
                 f"user {pwd.getpwuid(os.getuid()).pw_name}"]
        if kind == "password":
            self.passwords = os.path.join(folder, "passwords")
            subprocess.run([PASSWD, "-c", "-b", self.passwords, "light", "secret"], check=True,
                           capture_output=True)
            lines += ["allow_anonymous false", f"password_file {self.passwords}"]
        else:
            lines += ["allow_anonymous true"]
        if kind.startswith("tls"):
            # "tls", or "tls-NAME" for certificates of a CA of its own
            where = os.path.join(folder, kind)
            os.makedirs(where, exist_ok=True)
            self.ca = make_certificates(where)
            lines += [f"cafile {self.ca}", f"certfile {os.path.join(where, 'server.pem')}",
                      f"keyfile {os.path.join(where, 'server.key')}"]
        self.config = os.path.join(folder, f"broker-{self.port}.conf")
        with open(self.config, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")

    def start(self):
        self.log = open(os.path.join(self.folder, f"broker-{self.port}.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=self.log,
                                        stderr=self.log, stdin=subprocess.DEVNULL)

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        assert wait_for(listening), "the broker did not start"
        return self

    def stop(self, how=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(how)
            self.process.wait(timeout=60)
        if self.process:
            self.log.close()
        self.process = None

    def retained(self, topic="#", user=None, tls=False):
        """Every retained message under `topic`: {topic: payload}."""
        command = [SUB, "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-v",
                   "--retained-only", "-W", "1"]
        if self.kind == "password":
            command += ["-u", "light", "-P", "secret"]
        if self.kind.startswith("tls"):
            command += ["--cafile", self.ca, "-h", "localhost"]
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
        messages = {}
        for line in run.stdout.splitlines():
            name, _, payload = line.partition(" ")
            messages[name] = payload
        return messages


def make_certificates(folder):
    """A CA of the test's own, and a certificate it signed for localhost and 127.0.0.1, made
    once in `folder`."""
    if os.path.exists(os.path.join(folder, "ca.pem")):
        return os.path.join(folder, "ca.pem")
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=quorelwatch test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(folder, "san.cnf"), "w", encoding="utf-8") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")
    return os.path.join(folder, "ca.pem")


RUNNING = []  # every Events started, ended at its test's end where a failure left it running


def end_every_events():
    while RUNNING:
        events = RUNNING.pop()
        if events.process.poll() is None:
            events.process.kill()
            events.process.communicate(timeout=60)
        events.errors_file.close()


def read_number(path):
    try:
        with open(path, encoding="utf-8") as file:
            return int(file.read() or 0)
    except (OSError, ValueError):
        return 0


class Events:
    """quorelwatch-events with MQTT options, its stderr in a file."""

    def __init__(self, folder, options, tool=None, environment=None):
        RUNNING.append(self)
        tool = tool or [SIM, os.path.join(SCENARIOS, "headset.json")]
        self.errors_path = os.path.join(folder, f"events-{time.monotonic_ns()}.err")
        self.errors_file = open(self.errors_path, "wb")
        self.process = subprocess.Popen([EVENTS, "--json", *options, "--", *tool],
                                        stdout=subprocess.PIPE, stderr=self.errors_file,
                                        stdin=subprocess.DEVNULL, text=True,
                                        env=environment or os.environ)

    def errors(self):
        with open(self.errors_path, encoding="utf-8") as file:
            return file.read()

    def stop(self, how=signal.SIGTERM):
        self.process.send_signal(how)
        out = self.process.communicate(timeout=60)[0]
        return self.process.returncode, out


PREFIX = "quorelwatch/testmac/"


class MqttTestCase(unittest.TestCase):
    def setUp(self):
        if MOSQUITTO is None or SUB is None:
            self.skipTest("no mosquitto broker or mosquitto_sub here (scripts/setup installs them)")
        if not built_with_mqtt():
            self.skipTest("this build has no MQTT (no libmosquitto was found)")
        self.folder = tempfile.mkdtemp(prefix="mqtt-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.brokers = []
        self.addCleanup(lambda: [b.stop(signal.SIGKILL) for b in self.brokers])
        self.addCleanup(end_every_events)

    def broker(self, kind="plain", port=None):
        made = Broker(self.folder, kind, port)
        self.brokers.append(made)
        return made

    def options(self, broker, *more):
        return ["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-node", "testmac", *more]


class WhatASubscriberSees(MqttTestCase):
    def test_the_state_the_discovery_and_the_stop(self):
        broker = self.broker().start()
        events = Events(self.folder, self.options(broker, "--interval", "0.2"))
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "online"),
                        events.errors())
        seen = broker.retained()
        self.assertEqual({k: v for k, v in seen.items() if k.startswith(PREFIX) and k != PREFIX + "state"},
                         {PREFIX + "microphone": "on", PREFIX + "speaker": "on",
                          PREFIX + "meeting-app": "running", PREFIX + "health": seen[PREFIX + "health"],
                          PREFIX + "availability": "online"})
        state = json.loads(seen[PREFIX + "state"])
        self.assertEqual((state["event"], state["microphone"], state["speaker"]), ("state", "on", "on"))
        if jsonschema is not None:
            with open(os.path.join(SOURCE, "docs", "quorelwatch-events.schema.json"), encoding="utf-8") as f:
                jsonschema.validate(state, json.load(f))
        # Home Assistant's MQTT discovery: a binary sensor each, with the fields its
        # documentation names for one, and one device for this Mac.
        configs = {k: json.loads(v) for k, v in seen.items() if k.startswith("homeassistant/")}
        self.assertEqual(sorted(configs), [
            "homeassistant/binary_sensor/quorelwatch_testmac/meeting_app/config",
            "homeassistant/binary_sensor/quorelwatch_testmac/microphone/config",
            "homeassistant/binary_sensor/quorelwatch_testmac/speaker/config"])
        documented = {"name": str, "unique_id": str, "state_topic": str, "payload_on": str,
                      "payload_off": str, "availability_topic": str, "payload_available": str,
                      "payload_not_available": str, "device": dict, "icon": str, "qos": int,
                      "object_id": str, "device_class": str}
        device_classes = {"battery", "cold", "connectivity", "door", "gas", "heat", "light", "lock",
                          "moisture", "motion", "moving", "occupancy", "opening", "plug", "power",
                          "presence", "problem", "running", "safety", "smoke", "sound", "tamper",
                          "update", "vibration", "window", "battery_charging", "carbon_monoxide",
                          "garage_door"}
        unique = set()
        for topic, config in configs.items():
            for key, value in config.items():
                self.assertIn(key, documented, topic)
                self.assertIsInstance(value, documented[key], f"{topic} {key}")
            for key in ("state_topic", "unique_id", "availability_topic", "device", "payload_on",
                        "payload_off"):
                self.assertIn(key, config, topic)
            self.assertIn(config["state_topic"], seen, topic)
            self.assertIn(seen[config["state_topic"]], (config["payload_on"], config["payload_off"]))
            self.assertEqual(config["availability_topic"], PREFIX + "availability")
            self.assertIn(config.get("device_class", "sound"), device_classes)
            self.assertTrue(config["icon"].startswith("mdi:"))
            self.assertEqual({k: config["device"][k] for k in ("identifiers", "name", "model")},
                             {"identifiers": ["quorelwatch_testmac"], "name": "testmac",
                              "model": "quorelwatch"})
            self.assertRegex(config["device"]["sw_version"], r"^\d+\.\d+\.\d+$")
            unique.add(config["unique_id"])
        self.assertEqual(len(unique), 3)
        status, out = events.stop()
        self.assertEqual(status, 0, events.errors())
        seen = broker.retained()
        self.assertEqual(seen[PREFIX + "availability"], "offline")
        self.assertEqual(json.loads(seen[PREFIX + "state"])["event"], "stop")
        self.assertEqual((seen[PREFIX + "microphone"], seen[PREFIX + "speaker"]), ("on", "on"))
        self.assertEqual(events.errors(), "")

    def test_discovery_turned_off_removes_the_configs(self):
        broker = self.broker().start()
        events = Events(self.folder, self.options(broker))
        self.assertTrue(wait_for(lambda: len([k for k in broker.retained() if k.startswith("homeassistant/")]) == 3))
        events.stop()
        events = Events(self.folder, self.options(broker, "--mqtt-discovery", "off"))
        self.assertTrue(wait_for(lambda: not [k for k in broker.retained() if k.startswith("homeassistant/")]),
                        broker.retained())
        events.stop()


class BrokerFaults(MqttTestCase):
    def test_a_broker_down_at_the_start_and_restarted_mid_call(self):
        broker = self.broker()
        script = os.path.join(self.folder, "script")
        with open(script, "w", encoding="utf-8") as out:
            out.write("ok active active a a\n" * 400 + "ok inactive inactive a a\n" * 2000)
        events = Events(self.folder, self.options(broker, "--interval", "0.02"),
                        tool=[SCRIPTED, script, os.path.join(self.folder, "position")])
        self.assertTrue(wait_for(lambda: "cannot reach the broker" in events.errors()))
        broker.start()  # within the back-off's first waits: 1, 2, 4 s
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "online"),
                        events.errors())
        broker.stop(signal.SIGKILL)  # nothing of it kept: no persistence
        broker.start()
        # After the reconnect the retained state is the current one: the microphone went off.
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "microphone") == "off"),
                        events.errors())
        self.assertEqual(broker.retained().get(PREFIX + "availability"), "online")
        events.stop()
        said = [line for line in events.errors().splitlines() if " MQTT: " in line]
        self.assertEqual(len([line for line in said if "cannot reach the broker" in line]), 1, said)
        self.assertTrue(any(" MQTT: connected to 127.0.0.1:" in line for line in said), said)

    def test_a_kill_9_leaves_the_will_offline(self):
        broker = self.broker().start()
        events = Events(self.folder, self.options(broker))
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "online"))
        events.stop(signal.SIGKILL)
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "offline"))

    def test_a_wrong_password_is_one_line_and_the_right_one_connects(self):
        broker = self.broker("password").start()
        url = ["--mqtt", f"mqtt://light@127.0.0.1:{broker.port}", "--mqtt-node", "testmac"]
        wrong = Events(self.folder, url, environment=dict(os.environ, QUORELWATCH_MQTT_PASSWORD="nope"))
        self.assertTrue(wait_for(lambda: "refused the user name or password" in wrong.errors()))
        wrong.stop()
        self.assertEqual(len(wrong.errors().splitlines()), 1, wrong.errors())
        password = os.path.join(self.folder, "password")
        with open(password, "w", encoding="utf-8") as out:
            out.write("secret\n")
        os.chmod(password, 0o644)
        refused = subprocess.run([EVENTS, *url, "--mqtt-password-file", password, "--", SIM,
                                  os.path.join(SCENARIOS, "headset.json")],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((refused.returncode, refused.stderr.count("\n")), (2, 1), refused.stderr)
        self.assertIn("readable by nobody else (chmod 600)", refused.stderr)
        os.chmod(password, 0o600)
        right = Events(self.folder, url + ["--mqtt-password-file", password])
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "online"),
                        right.errors())
        right.stop()
        self.assertNotIn("secret", right.errors())

    def test_tls_with_the_tests_ca_and_refused_without_it(self):
        broker = self.broker("tls").start()
        url = ["--mqtt", f"mqtts://localhost:{broker.port}", "--mqtt-node", "testmac"]
        trusted = Events(self.folder, url + ["--mqtt-ca", broker.ca])
        self.assertTrue(wait_for(lambda: broker.retained().get(PREFIX + "availability") == "online"),
                        trusted.errors())
        trusted.stop()
        untrusted = Events(self.folder, url)  # the system's trust store knows no test CA
        self.assertTrue(wait_for(lambda: "MQTT: TLS: the broker's certificate was refused" in untrusted.errors()),
                        untrusted.errors())
        untrusted.stop()
        self.assertEqual(len(untrusted.errors().splitlines()), 1, untrusted.errors())

    def test_a_certificate_refused_then_trusted_on_the_same_port_connects(self):
        """A failed handshake is tried again as a connect of its own: the broker comes back with
        a certificate of the CA that quorelwatch-events trusts, and it goes online."""
        other = self.broker("tls-other").start()
        os.makedirs(os.path.join(self.folder, "tls-trusted"))
        trusted_ca = make_certificates(os.path.join(self.folder, "tls-trusted"))
        events = Events(self.folder, ["--mqtt", f"mqtts://localhost:{other.port}", "--mqtt-node",
                                      "testmac", "--mqtt-ca", trusted_ca])
        self.assertTrue(wait_for(lambda: "MQTT: TLS:" in events.errors()), events.errors())
        other.stop()
        trusted = Broker(self.folder, "tls-trusted", other.port)
        self.brokers.append(trusted)
        trusted.start()
        self.assertTrue(wait_for(lambda: trusted.retained().get(PREFIX + "availability") == "online"),
                        events.errors())
        events.stop()


def readme_block(first):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
        lines = file.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.strip() == first)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block)).strip("\n") + "\n"


class TheReadmesRecipe(MqttTestCase):
    def test_home_assistant_over_mqtt_under_the_service(self):
        broker = self.broker("password").start()
        home = os.path.join(self.folder, "home")
        config = os.path.join(home, ".config", "quorelwatch")
        os.makedirs(config)
        recipe = readme_block("# ~/.config/quorelwatch/mqtt.conf")
        self.assertIn("url = mqtt://", recipe)
        recipe = recipe.replace("homeassistant.local", "127.0.0.1").replace(
            "mqtt://light@127.0.0.1", f"mqtt://light@127.0.0.1:{broker.port}").replace(
            "~/.config", os.path.join(home, ".config"))
        with open(os.path.join(config, "mqtt.conf"), "w", encoding="utf-8") as out:
            out.write(recipe)
        with open(os.path.join(config, "mqtt-password"), "w", encoding="utf-8") as out:
            out.write("secret\n")
        os.chmod(os.path.join(config, "mqtt-password"), 0o600)
        bin_folder = os.path.join(self.folder, "bin")
        os.makedirs(bin_folder)
        shutil.copy(EVENTS, os.path.join(bin_folder, "quorelwatch-events"))
        with open(os.path.join(bin_folder, "quorelwatch"), "w", encoding="utf-8") as out:
            out.write(f'#!/bin/sh\nexec "{SIM}" "{os.path.join(SCENARIOS, "headset.json")}"\n')
        os.chmod(os.path.join(bin_folder, "quorelwatch"), 0o755)
        service = subprocess.Popen([os.path.join(bin_folder, "quorelwatch-events"), "--service"],
                                   env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: broker.retained().get("quorelwatch/kitchen-mac/microphone") == "on"))
            entities = sorted(k for k in broker.retained() if k.startswith("homeassistant/"))
            self.assertEqual(len(entities), 3, entities)
        finally:
            service.send_signal(signal.SIGTERM)
            errors = service.communicate(timeout=60)[1]
        self.assertEqual((service.returncode, errors), (0, ""))
        self.assertEqual(broker.retained().get("quorelwatch/kitchen-mac/availability"), "offline")

    def test_a_bad_configuration_is_one_line_and_the_service_goes_on(self):
        home = os.path.join(self.folder, "home")
        os.makedirs(os.path.join(home, ".config", "quorelwatch"))
        with open(os.path.join(home, ".config", "quorelwatch", "mqtt.conf"), "w", encoding="utf-8") as out:
            out.write("url = http://example\n")
        run = subprocess.run([EVENTS, "--service", "--count", "2", "--interval", "0", "--", SIM,
                              os.path.join(SCENARIOS, "headset.json")],
                             env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertIn("mqtt.conf line 1: a broker is mqtt://", run.stderr)
        self.assertIn("microphone on", run.stdout)


class Generated(MqttTestCase):
    def test_the_last_retained_state_is_the_last_held_one_through_outages_and_stops(self):
        rng = random.Random(49)
        for round_ in range(4):
            broker = self.broker().start()
            script = os.path.join(self.folder, f"script{round_}")
            lines = []
            for _ in range(rng.randint(20, 60)):
                lines.append(rng.choice(["unknown", "ok active active a a", "ok inactive active a -",
                                         "ok active inactive b a", "ok inactive inactive b b"]))
            with open(script, "w", encoding="utf-8") as out:
                out.write("\n".join(lines) + "\n")
            position = os.path.join(self.folder, f"position{round_}")
            events = Events(self.folder, self.options(broker, "--interval", "0.02", "--restart-after-unknown", "0"),
                            tool=[SCRIPTED, script, position])
            outages = rng.randint(0, 2)
            for _ in range(outages):
                time.sleep(rng.random() * 0.3)
                broker.stop(signal.SIGKILL if rng.random() < 0.5 else signal.SIGTERM)
                time.sleep(rng.random() * 0.3)
                broker.start()
            # Past the script's end every reply is "unknown": the state is held from then on.
            self.assertTrue(wait_for(lambda: read_number(position) > len(lines) + 1))
            time.sleep(0.1)
            stop = rng.random() < 0.5
            if stop:
                status, out = events.stop()
                self.assertEqual(status, 0, events.errors())
                held = [json.loads(line) for line in out.splitlines()]
            last_state = None

            def settled():
                nonlocal last_state
                seen = broker.retained(PREFIX + "#")
                last_state = seen
                return seen.get(PREFIX + "state") and (stop or json.loads(seen[PREFIX + "state"])["health"] == "unknown")
            self.assertTrue(wait_for(settled), events.errors())
            if not stop:
                status, out = events.stop()
                held = [json.loads(line) for line in out.splitlines()]
            told = [h for h in held if h["event"] != "stop"][-1]
            seen = last_state
            if stop:
                self.assertEqual(seen[PREFIX + "availability"], "offline", (lines, seen))
                self.assertEqual(json.loads(seen[PREFIX + "state"])["event"], "stop")
            if told["microphone"] != "unknown":
                self.assertEqual((seen.get(PREFIX + "microphone"), seen.get(PREFIX + "speaker")),
                                 (told["microphone"], told["speaker"]), (lines, seen, told))
                self.assertEqual(seen.get(PREFIX + "meeting-app"),
                                 "running" if told["meetingApp"] == "running" else "not running")
            broker.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
