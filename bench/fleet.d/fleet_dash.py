"""The fleet's dashboard: a python3-paho-mqtt client in a namespace of its own that subscribes
to every panel of every machine, sets and queries each panel in turn, and checks every event,
value and reply it gets."""

import json
import threading
import time

import paho.mqtt.client as mqtt

REPLY_WAIT = 5.0        # a query not answered within this is counted as unanswered
CYCLE = 2.0             # each panel is set and queried about this often


class PanelView:
    """What the dashboard knows of one panel."""

    def __init__(self, base, name):
        self.base, self.name = base, name
        self.values = set()         # the value events' numbers seen
        self.value_max = -1
        self.out_of_order = 0
        self.repeated = 0
        self.clicks = {}            # click number -> first arrival time
        self.click_max = -1
        self.avail = []             # (time, payload, retained)
        self.text = None
        self.cycle = None           # the set and query under way
        self.next_cycle = 0.0
        self.sets = self.sets_seen = self.queries = self.replies = 0
        self.unanswered = 0
        self.not_open = 0
        self.bad = []               # what did not check out


class Dashboard:
    def __init__(self, net, short, host, port, panels, fed, client_id="fleet-dashboard",
                 commands=True, clean=False):
        """PANELS: (base, name) pairs; FED(base, name) is the highest value fed to that panel."""
        self.net, self.short, self.host, self.port = net, short, host, port
        self.views = {(b, n): PanelView(b, n) for b, n in panels}
        self.bases = sorted({b for b, _ in panels})
        self.fed = fed
        self.state = {b: [] for b in self.bases}    # (time, payload, retained)
        self.panels_json = {}
        self.probe = {}                             # a plain client's will, by machine
        self.connects = []
        self.disconnects = []
        self.lock = threading.Lock()
        self.commands = commands
        self.client_id = client_id
        self.clean = clean
        self.ready = threading.Event()
        self.stopping = threading.Event()
        self.unknown = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.cmd_thread = threading.Thread(target=self._commands, daemon=True)
        self.cmd_thread.start()

    # the client lives in a thread of the dashboard's namespace, so its sockets are made there
    def _run(self):
        self.net.enter(self.short)
        c = mqtt.Client(client_id=self.client_id, clean_session=self.clean,
                        protocol=mqtt.MQTTv311)
        c.max_inflight_messages_set(100)
        c.max_queued_messages_set(0)
        c.reconnect_delay_set(1, 2)
        c.on_connect = self._on_connect
        c.on_disconnect = self._on_disconnect
        c.on_message = self._on_message
        c.on_subscribe = lambda *a: self.ready.set()
        self.client = c
        c.connect_async(self.host, self.port, keepalive=10)
        while not self.stopping.is_set():
            try:
                c.loop_forever(retry_first_connection=True)
            except Exception as e:          # a broker that went away mid-packet
                with self.lock:
                    self.disconnects.append((time.monotonic(), repr(e)))
                time.sleep(0.2)
            if self.stopping.is_set():
                break

    def _on_connect(self, c, u, flags, rc):
        with self.lock:
            self.connects.append((time.monotonic(), rc))
        if rc == 0:
            c.subscribe([("+/bridge/state", 1), ("+/bridge/panels", 1),
                         ("+/+/availability", 1), ("+/+/event", 1), ("+/+/response", 1),
                         ("+/+/e1/text", 1), ("fleetprobe/+/state", 1)])

    def _on_disconnect(self, c, u, rc):
        with self.lock:
            self.disconnects.append((time.monotonic(), rc))

    def _on_message(self, c, u, msg):
        t = time.monotonic()
        parts = msg.topic.split("/")
        try:
            payload = msg.payload.decode()
        except UnicodeDecodeError:
            payload = None
        with self.lock:
            if len(parts) == 3 and parts[0] == "fleetprobe":
                self.probe.setdefault(parts[1], []).append((t, payload))
                return
            if len(parts) == 3 and parts[1] == "bridge":
                if parts[2] == "state" and parts[0] in self.state:
                    self.state[parts[0]].append((t, payload, bool(msg.retain)))
                elif parts[2] == "panels":
                    try:
                        self.panels_json[parts[0]] = json.loads(payload)
                    except (TypeError, ValueError):
                        self.unknown += 1
                return
            v = self.views.get((parts[0], parts[1]))
            if v is None:
                self.unknown += 1
                return
            tail = "/".join(parts[2:])
            if tail == "availability":
                v.avail.append((t, payload, bool(msg.retain)))
            elif tail == "event":
                self._event(v, t, payload)
            elif tail == "response":
                self._response(v, t, payload)
            elif tail == "e1/text":
                v.text = payload
                cy = v.cycle
                if cy and cy["stage"] == "set" and payload == cy["text"]:
                    v.sets_seen += 1
                    cy["stage"] = "get"
                    cy["p_min"] = v.value_max
                    cy["t"] = t
                    v.queries += 1
                    c.publish("%s/%s/get" % (v.base, v.name),
                              json.dumps({"get": ["e1.text", "p.value"],
                                          "transaction": cy["tx"]}), qos=0)

    def _event(self, v, t, payload):
        try:
            e = json.loads(payload)
            obj, name, value = e["object"], e["name"], int(e["value"])
        except (TypeError, ValueError, KeyError):
            v.bad.append("event that does not read: %r" % payload)
            return
        if obj == "p" and name == "value":
            if value in v.values:
                v.repeated += 1           # a duplicate QoS 1 allows
            else:
                if value < v.value_max:
                    v.out_of_order += 1
                v.values.add(value)
                v.value_max = max(v.value_max, value)
        elif obj == "b1" and name == "clicked":
            if value in v.clicks:
                v.repeated += 1
            else:
                if value < v.click_max:
                    v.out_of_order += 1
                v.clicks[value] = t
                v.click_max = max(v.click_max, value)
        else:
            v.bad.append("event on no object fed: %r" % payload)

    def _response(self, v, t, payload):
        cy = v.cycle
        try:
            r = json.loads(payload)
        except (TypeError, ValueError):
            v.bad.append("reply that does not read: %r" % payload)
            return
        if not cy or cy["stage"] != "get" or r.get("transaction") != cy["tx"]:
            return                          # a reply to a query given up on
        v.replies += 1
        v.cycle = None
        data = r.get("data") or {}
        if r.get("status") == "error" and r.get("code") in ("OSTREL_NOT_OPEN", "OSTREL_LOST"):
            v.not_open += 1                 # the panel unplugged: answered at once, as it must
            return
        if r.get("status") != "ok":
            v.bad.append("query answered %r" % payload)
            return
        if data.get("e1.text") != cy["text"]:
            v.bad.append("e1.text %r after setting %r" % (data.get("e1.text"), cy["text"]))
        try:
            p = int(data.get("p.value"))
        except (TypeError, ValueError):
            v.bad.append("p.value %r" % data.get("p.value"))
            return
        hi = max(0, self.fed(v.base, v.name))       # the panel's p.value starts at 0
        if not cy["p_min"] <= p <= hi:
            v.bad.append("p.value %d outside %d..%d" % (p, cy["p_min"], hi))

    def _commands(self):
        self.ready.wait()
        n = 0
        while not self.stopping.is_set():
            time.sleep(0.05)
            if not self.commands:
                continue
            now = time.monotonic()
            with self.lock:
                for v in self.views.values():
                    cy = v.cycle
                    if cy and now - cy["t"] > REPLY_WAIT:
                        v.unanswered += 1
                        v.cycle = None
                        cy = None
                    if cy or now < v.next_cycle:
                        continue
                    n += 1
                    text = "fleet %d" % n
                    v.cycle = {"stage": "set", "text": text, "tx": "%s-%s-%d" % (v.base, v.name, n),
                               "t": now, "p_min": -1}
                    v.sets += 1
                    v.next_cycle = now + CYCLE
                    # QoS 0, as the bridge takes commands: a command is not kept for later
                    # (and RabbitMQ 3.10 closes a connection whose QoS 1 publish it refuses)
                    self.client.publish("%s/%s/e1/text/set" % (v.base, v.name), text, qos=0)

    def pause_commands(self, paused):
        with self.lock:
            self.commands = not paused
            if paused:
                for v in self.views.values():
                    v.cycle = None

    def online_since(self, base, name, since):
        """The time both the bridge's state and the panel's availability were last published
        `online` after SINCE (a fresh message, not a retained copy), or None."""
        with self.lock:
            s = [t for t, p, r in self.state[base] if t >= since and p == "online" and not r]
            a = [t for t, p, r in self.views[(base, name)].avail if t >= since and p == "online"
                 and not r]
            if not s or not a:
                return None
            return max(min(s), min(a))

    def probe_gone(self, base, since):
        with self.lock:
            for t, p in self.probe.get(base, []):
                if t >= since and p == "offline":
                    return t
        return None

    def first_state(self, base, payload, since):
        with self.lock:
            for t, p, r in self.state[base]:
                if t >= since and p == payload:
                    return t
        return None

    def first_avail(self, base, name, payload, since):
        with self.lock:
            for t, p, r in self.views[(base, name)].avail:
                if t >= since and p == payload:
                    return t
        return None

    def stop(self):
        self.stopping.set()
        try:
            # its session outlives it: without its subscriptions the broker keeps nothing for it
            self.client.unsubscribe(["+/bridge/state", "+/bridge/panels", "+/+/availability",
                                     "+/+/event", "+/+/response", "+/+/e1/text",
                                     "fleetprobe/+/state"])
            time.sleep(0.3)
            self.client.disconnect()
        except Exception:
            pass
        self.thread.join(3)
        self.cmd_thread.join(1)


class Probe:
    """A plain MQTT client in a machine's namespace, with the bridge's keepalive and a will, that
    publishes a few times a second: cut off with the machine, its will shows when the broker's
    own check finds a silent client gone."""

    def __init__(self, net, short, host, port, base, keepalive):
        self.net, self.short, self.host, self.port = net, short, host, port
        self.base, self.keepalive = base, keepalive
        self.stopping = threading.Event()
        self.up = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.net.enter(self.short)
        c = mqtt.Client(client_id="fleet-probe-" + self.base, clean_session=True,
                        protocol=mqtt.MQTTv311)
        c.will_set("fleetprobe/%s/state" % self.base, "offline", 1, False)
        c.on_connect = lambda *a: self.up.set()
        self.client = c
        c.connect_async(self.host, self.port, keepalive=self.keepalive)
        c.loop_start()
        while not self.stopping.wait(0.2):
            c.publish("fleetprobe/%s/tick" % self.base, "1", qos=0)
        c.loop_stop()

    def stop(self):
        self.stopping.set()
        self.thread.join(2)
