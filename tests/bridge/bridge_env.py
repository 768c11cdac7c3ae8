"""The world around the bridge in the end-to-end tests: Debian's mosquitto on a free loopback
port with a configuration of its own, panels played by panel_sim (on a pty under a fixed link,
or on a TCP port), the bridge itself, a dashboard played by paho, and a CA with certificates
made by openssl. Every process is started to die with the test's process, and stopped by the
fixture that made it even when a test fails."""

import ctypes
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

BIN = os.environ.get("OSTREL_BIN", "build/bin")
SIM = os.path.join(BIN, "panel_sim")
BRIDGE = os.environ.get("OSTREL_BRIDGE", os.path.join(BIN, "ostrel_bridge"))
# Time bounds leave room for a loaded 2-core machine and an ASan build.
WAIT = float(os.environ.get("OSTREL_BRIDGE_WAIT", "20"))

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_us():
    # A child outlives no test run, even one killed by CTest's time-out.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def start(args, **kw):
    return subprocess.Popen(args, preexec_fn=_die_with_us, **kw)


def stop(process, sig=signal.SIGTERM, wait=10):
    """Stops process (signal sig, then SIGKILL after wait seconds); its exit status."""
    if process is None:
        return None
    if process.poll() is None:
        try:
            process.send_signal(sig)
            return process.wait(wait)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(what, seconds=WAIT, step=0.02):
    """Waits for what() to be true; its last value (false when the time ran out)."""
    end = time.monotonic() + seconds
    while True:
        got = what()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


class Broker:
    """mosquitto on free loopback ports, without persistence; tls=(ca, cert, key) adds an
    mqtts listener, password_file a second plain listener that needs a user."""

    def __init__(self, folder, name="broker", tls=None, users=None):
        # A port found free may be taken by a test running beside this one before mosquitto
        # binds it: then other ports are tried.
        for attempt in range(3):
            try:
                self._configure(folder, name, tls, users)
                self.start()
                return
            except AssertionError:
                if attempt == 2 or "Address already in use" not in self.text():
                    raise
                self.stop()

    def _configure(self, folder, name, tls, users):
        self.folder = folder
        self.name = name
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.auth_port = free_port() if users else None
        self.config = os.path.join(folder, name + ".conf")
        self.log = os.path.join(folder, name + ".log")
        # Started as root, mosquitto would become the user mosquitto, who cannot read the
        # test's folder: it stays the test's user.
        lines = ["user " + pwd.getpwuid(os.getuid()).pw_name,
                 "per_listener_settings true", "persistence false", "log_dest stderr",
                 "log_type all", "max_queued_messages 100000", "set_tcp_nodelay true",
                 "listener %d 127.0.0.1" % self.port, "allow_anonymous true"]
        if tls:
            ca, cert, key = tls
            lines += ["listener %d 127.0.0.1" % self.tls_port, "allow_anonymous true",
                      "cafile " + ca, "certfile " + cert, "keyfile " + key]
        if users:
            passwd = os.path.join(folder, name + ".passwd")
            open(passwd, "w").close()
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwd, user, password], check=True,
                               capture_output=True)
            lines += ["listener %d 127.0.0.1" % self.auth_port, "allow_anonymous false",
                      "password_file " + passwd]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    @property
    def tls_url(self):
        return "mqtts://127.0.0.1:%d" % self.tls_port

    @property
    def auth_url(self):
        return "mqtt://127.0.0.1:%d" % self.auth_port

    def start(self):
        assert self.process is None or self.process.poll() is not None
        # mosquitto says "running" once every listener is open (a port that merely listens may
        # be another program's); the log is kept across restarts, so its lines are counted.
        before = self.text().count(" running") if os.path.exists(self.log) else 0
        with open(self.log, "a") as log:
            self.process = start(["mosquitto", "-c", self.config], stdout=log, stderr=log)
        ok = until(lambda: self.text().count(" running") > before or
                   self.process.poll() is not None)
        assert ok and self.process.poll() is None, "mosquitto did not listen:\n" + self.text()

    def stop(self):
        stop(self.process)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()


_SHOWN = {"\\\\": "\\", "\\r": "\r", "\\n": "\n", "\\t": "\t"}


def unshow(text):
    """The bytes of a line as panel_sim shows them (backslash escapes), one char per byte."""
    return re.sub(r"\\(x[0-9a-f]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" and
                  len(m.group(1)) == 3 else _SHOWN.get(m.group(0), m.group(0)), text)


class Sim:
    """panel_sim playing one panel, its script fed line by line; without tcp on a pty under the
    fixed path FOLDER/NAME (so that unplug and replug work), with tcp on a TCP port of its own.
    Every line the host sends is kept as the panel's wire shows it."""

    WIRE = "[host  -> panel] "

    def __init__(self, folder, name, tcp=False, layout=None, extra=()):
        self.name = name
        args = [SIM, "-s", "-", "--timeout", str(int(WAIT * 1000)), "--open-timeout", "600000"]
        if tcp:
            args += ["--tcp", "0"]
        else:
            args += ["--link", os.path.join(folder, name)]
        if layout:
            args += ["--layout", layout]
        args += list(extra)
        self.process = start(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, bufsize=0)
        self.lines = []          # all of panel_sim's lines
        self.wire = []           # the host's lines, as received
        self.lock = threading.Condition()
        self.device = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        got = self.wait_line(lambda l: l.startswith("[sim] device "))
        assert got, "panel_sim told no device:\n" + self.text()
        self.device = got.split()[2] if tcp else os.path.join(folder, name)

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="backslashreplace").rstrip("\n")
            with self.lock:
                self.lines.append(line)
                if line.startswith(self.WIRE):
                    self.wire.append(unshow(line[len(self.WIRE):]))
                self.lock.notify_all()

    def wait_line(self, pred, seconds=WAIT):
        end = time.monotonic() + seconds
        with self.lock:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def do(self, *commands):
        """Runs script commands (click b1, value p 42, unplug, replies off...)."""
        self.process.stdin.write("".join(c + "\n" for c in commands).encode())

    def wire_after(self, mark):
        with self.lock:
            return list(self.wire[mark:])

    def mark(self):
        with self.lock:
            return len(self.wire)

    def await_wire(self, line, seconds=WAIT, since=0):
        """Waits for the host to send line (after the mark since); True when it came."""
        end = time.monotonic() + seconds
        with self.lock:
            while line not in self.wire[since:]:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def opened(self, count=1, seconds=WAIT):
        """Waits until the host has opened the port count times."""
        end = time.monotonic() + seconds
        with self.lock:
            while sum("host opened the port" in l or "host connected" in l.lower()
                      for l in self.lines) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        stop(self.process, signal.SIGINT)


class Bridge:
    """ostrel_bridge with the given arguments; its standard error kept in FOLDER/bridge.log."""

    def __init__(self, folder, args, name="bridge"):
        self.log = os.path.join(folder, name + ".log")
        self.args = [BRIDGE] + list(args)
        with open(self.log, "a") as log:
            self.process = start(self.args, stdout=log, stderr=log)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        return stop(self.process, sig)


class Message:
    def __init__(self, m):
        self.topic = m.topic
        self.payload = m.payload
        self.retain = bool(m.retain)
        self.qos = m.qos
        self.properties = getattr(m, "properties", None)
        self.when = time.monotonic()

    def json(self):
        return json.loads(self.payload)

    def __repr__(self):
        return "%s%s %r" % (self.topic, " (retained)" if self.retain else "", self.payload[:200])


class Dashboard:
    """A paho client that keeps every message of its subscriptions, in order."""

    def __init__(self, broker_port, protocol=5, subscribe=("#",), client_id=None, qos=1,
                 tls=None, as_published=True):
        self.v5 = protocol == 5
        self.client = mqtt.Client(client_id=client_id or "dash-%d-%d" % (os.getpid(), id(self)),
                                  protocol=mqtt.MQTTv5 if self.v5 else mqtt.MQTTv311)
        if tls:
            self.client.tls_set(ca_certs=tls)
        self.messages = []
        self.lock = threading.Condition()
        self.subscribed = threading.Event()
        self.connected = threading.Event()
        self.client.on_message = self._message
        self.client.on_connect = self._connect
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.topics = list(subscribe)
        self.qos = qos
        # Under MQTT 5 a live message keeps the retain flag it was published with, so that a
        # test sees what the bridge retained; without, only what the broker held has it.
        self.as_published = as_published and self.v5
        self.client.connect("127.0.0.1", broker_port, keepalive=60)
        self.client.loop_start()
        assert self.connected.wait(WAIT), "the dashboard did not connect"
        if self.topics:
            assert self.subscribed.wait(WAIT), "the dashboard did not subscribe"

    def _connect(self, client, userdata, flags, rc, properties=None):
        if self.topics:
            if self.v5:
                options = SubscribeOptions(qos=self.qos, retainAsPublished=self.as_published)
                client.subscribe([(t, options) for t in self.topics])
            else:
                client.subscribe([(t, self.qos) for t in self.topics])
        self.connected.set()

    def _message(self, client, userdata, m):
        with self.lock:
            self.messages.append(Message(m))
            self.lock.notify_all()

    def mark(self):
        with self.lock:
            return len(self.messages)

    def on(self, topic, since=0):
        with self.lock:
            return [m for m in self.messages[since:] if m.topic == topic]

    def wait(self, topic, pred=lambda m: True, seconds=WAIT, since=0):
        """The first message on topic (after since) that pred takes, or None."""
        end = time.monotonic() + seconds
        with self.lock:
            while True:
                for m in self.messages[since:]:
                    if m.topic == topic and pred(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def wait_count(self, topic, count, seconds=WAIT, since=0):
        end = time.monotonic() + seconds
        with self.lock:
            while True:
                got = [m for m in self.messages[since:] if m.topic == topic]
                if len(got) >= count:
                    return got
                left = end - time.monotonic()
                if left <= 0:
                    return got
                self.lock.wait(left)

    def publish(self, topic, payload, qos=1, retain=False, response_topic=None,
                correlation=None, expiry=None, user=None):
        props = None
        if self.v5 and (response_topic or correlation is not None or expiry is not None):
            props = Properties(PacketTypes.PUBLISH)
            if response_topic:
                props.ResponseTopic = response_topic
            if correlation is not None:
                props.CorrelationData = correlation
            if expiry is not None:
                props.MessageExpiryInterval = expiry
        if isinstance(payload, str):
            payload = payload.encode()
        info = self.client.publish(topic, payload, qos=qos, retain=retain, properties=props)
        info.wait_for_publish(WAIT)
        return info

    def request(self, topic, payload, response_topic, correlation, seconds=WAIT):
        """Publishes a command with a Response Topic and Correlation Data; its answer."""
        since = self.mark()
        self.publish(topic, payload, response_topic=response_topic, correlation=correlation)
        return self.wait(response_topic,
                         lambda m: m.properties is not None and
                         getattr(m.properties, "CorrelationData", None) == correlation,
                         seconds=seconds, since=since)

    def clear_retained(self, topic):
        self.publish(topic, b"", retain=True)

    def close(self):
        self.client.loop_stop()
        try:
            self.client.disconnect()
        except Exception:
            pass


def make_ca(folder, name):
    """A CA and a server certificate for 127.0.0.1 signed by it; (ca, cert, key) paths."""
    ca_key, ca = os.path.join(folder, name + "-ca.key"), os.path.join(folder, name + "-ca.pem")
    key = os.path.join(folder, name + "-server.key")
    csr = os.path.join(folder, name + "-server.csr")
    cert = os.path.join(folder, name + "-server.pem")
    ext = os.path.join(folder, name + "-ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=ostrel test CA " + name, "-keyout", ca_key, "-out", ca],
                   **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


def event(obj, name, value):
    return {"object": obj, "name": name, "value": value}


def numbers(messages):
    return [int(m.json()["value"]) for m in messages]


def wire_numbers(lines, prefix):
    return [int(l[len(prefix):]) for l in lines if re.fullmatch(re.escape(prefix) + r"\d+", l)]


def yaml_config(path, brokers, panels, base="ostrel", **top):
    """Writes a bridge configuration: brokers a URL or a list, panels a list of dicts (name,
    device and any of the panel keys), top any other top-level or broker key (broker keys are
    protocol, keepalive, client_id, username, password_file, ca_file, cert_file, key_file)."""
    broker_keys = ("protocol", "keepalive", "client_id", "username", "password_file",
                   "ca_file", "cert_file", "key_file")
    lines = ["broker:"]
    if isinstance(brokers, str):
        lines.append("  url: %s" % brokers)
    else:
        lines.append("  url: [%s]" % ", ".join(brokers))
    for key in broker_keys:
        if key in top:
            lines.append("  %s: %s" % (key, json.dumps(top.pop(key))))
    lines.append("base_topic: %s" % base)
    for key, value in top.items():
        lines.append("%s: %s" % (key, json.dumps(value)))
    lines.append("panels:")
    for panel in panels:
        panel = dict(panel)
        lines.append("  - name: %s" % panel.pop("name"))
        lines.append("    device: %s" % json.dumps(panel.pop("device")))
        objects = panel.pop("objects", None)
        for key, value in panel.items():
            lines.append("    %s: %s" % (key, json.dumps(value)))
        if objects:
            lines.append("    objects: {%s}" % ", ".join("%s: %s" % kv for kv in objects.items()))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


class Rig:
    """A broker, panels, the bridge and a dashboard subscribed to everything, up and ready."""

    def __init__(self, world, panels=("lobby",), base="plant", protocol=5, tcp=(),
                 config=None, bridge_args=(), wait_online=True, before_bridge=None,
                 **config_keys):
        self.world = world
        self.base = base
        self.broker = world.broker()
        self.sims = {name: world.sim(name, tcp=name in tcp) for name in panels}
        self.dash = world.dashboard(self.broker.port, protocol=protocol)
        if config is not None or config_keys:
            objects = (config or {}).get("objects", {})
            panel_keys = (config or {}).get("panel", {})
            entries = []
            for name, sim in self.sims.items():
                entry = {"name": name, "device": sim.device}
                entry.update(panel_keys)
                if name in objects:
                    entry["objects"] = objects[name]
                entries.append(entry)
            self.config = yaml_config(os.path.join(world.folder, "bridge.yaml"), self.broker.url,
                                      entries, base=base, **config_keys)
            args = ["--config", self.config]
        else:
            self.config = None
            args = ["--broker", self.broker.url, "--base-topic", base]
            args += ["%s=%s" % (name, sim.device) for name, sim in self.sims.items()]
        self.args = list(args) + list(bridge_args)
        if before_bridge:
            before_bridge(self)
        self.bridge = world.bridge(self.args)
        if wait_online:
            self.wait_online()

    def topic(self, *levels):
        return "/".join((self.base,) + levels)

    def wait_online(self, names=None):
        for name in names or self.sims:
            got = self.dash.wait(self.topic(name, "availability"), lambda m: m.payload == b"online")
            assert got, "%s never online; the bridge's log:\n%s" % (name, self.bridge.text())

    def request(self, topic, payload, correlation=None):
        """A command under MQTT 5 with a Response Topic; its answer as JSON (None: none came)."""
        correlation = correlation or os.urandom(8)
        got = self.dash.request(self.topic(*topic.split("/")), payload,
                                "dash/answers/" + correlation.hex(), correlation)
        return got.json() if got else None
