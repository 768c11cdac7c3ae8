"""The three engines a fleet runs on: one mosquitto, a RabbitMQ cluster of three nodes, and a
mosquitto per site bridged to a central one. Each starts its brokers in namespaces of their
own, says which brokers a machine's bridge is given, and kills and starts a broker again."""

import os
import subprocess
import time

MQTT = 1883
COOKIE = "OSTRELFLEETCOOKIE"


def port_open(net, short, host, port):
    r = subprocess.run(["ip", "netns", "exec", net.ns(short), "bash", "-c",
                        "exec 3<>/dev/tcp/%s/%d" % (host, port)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def wait_port(net, short, host, port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(net, short, host, port):
            return True
        time.sleep(0.2)
    return False


class Broker:
    def __init__(self, short, address, kind):
        self.short, self.address, self.kind = short, address, kind
        self.proc = None
        self.url = "mqtt://%s:%d" % (address, MQTT)


class Mosquitto:
    """One mosquitto; the dashboard and every bridge on it."""

    name = "mosquitto"
    protocol = "5"
    dash_clean = False

    def __init__(self, net, work, machines, opts):
        self.net, self.work, self.opts = net, work, opts
        self.brokers = [Broker("b1", "192.0.2.1", "mosquitto")]
        self.dash_broker = self.brokers[0]

    def config(self, broker, extra="", persist=True):
        d = os.path.join(self.work, broker.short)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "mosquitto.conf")
        with open(path, "w") as f:
            f.write("listener %d 0.0.0.0\nallow_anonymous true\nuser root\n" % MQTT)
            # the dashboard's queue must hold a fleet's outage: the default 1000 would drop
            f.write("max_queued_messages %d\nmax_queued_bytes 0\n" % self.opts.max_queued)
            if persist:
                # the dashboard's session and subscriptions outlive a kill -9
                f.write("persistence true\npersistence_location %s/\nautosave_interval 1\n" % d)
            f.write("log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n")
            f.write("log_timestamp_format %Y-%m-%dT%H:%M:%S\n")
            f.write(extra)
        return path

    def start_broker(self, broker):
        broker.proc = self.net.start(broker.short, ["mosquitto", "-c", broker.conf],
                                     os.path.join(self.work, broker.short + ".log"))
        if not wait_port(self.net, broker.short, broker.address, MQTT, 10):
            raise RuntimeError("mosquitto on %s did not listen" % broker.address)

    def start(self):
        for b in self.brokers:
            self.net.add(b.short, b.address)
            b.conf = self.config(b)
            self.start_broker(b)

    def urls(self, m):
        return [self.brokers[0].url]

    def kill_target(self, placement):
        return self.brokers[0]

    def kill(self, broker):
        broker.proc.kill9()

    def restart(self, broker):
        self.start_broker(broker)

    def capture_veths(self, broker):
        return None         # the machines' own veths

    def stop(self):
        pass


class Sites(Mosquitto):
    """A mosquitto per site, each bridged (mosquitto's own bridge) to a central one where the
    dashboard is; the machines of a site are on its broker."""

    name = "sites"

    def __init__(self, net, work, machines, opts):
        super().__init__(net, work, machines, opts)
        self.central = Broker("b1", "192.0.2.1", "mosquitto")
        n = max(1, min(opts.sites, machines))
        self.sites = [Broker("s%d" % (i + 1), "192.0.2.%d" % (11 + i), "mosquitto")
                      for i in range(n)]
        self.brokers = [self.central] + self.sites
        self.dash_broker = self.central
        self.members = {s.short: [] for s in self.sites}
        for m in range(machines):
            self.members[self.sites[m % n].short].append(m)

    def site_of(self, m):
        return self.sites[m % len(self.sites)]

    def start(self):
        self.net.add(self.central.short, self.central.address)
        self.central.conf = self.config(self.central)
        self.start_broker(self.central)
        for s in self.sites:
            self.net.add(s.short, s.address)
            lines = ["connection %s" % s.short, "address %s:%d" % (self.central.address, MQTT),
                     "bridge_protocol_version mqttv311", "cleansession false",
                     "remote_clientid fleet-site-%s" % s.short, "keepalive_interval 10",
                     "restart_timeout 1 10"]
            for m in self.members[s.short]:
                lines.append("topic %s/# both 1" % self.opts.base(m))
                lines.append("topic c%02d/# out 1" % m)      # the plain publishers' topics
            lines.append("topic fleetprobe/# out 1")            # the plain client's will
            # no persistence at a site: a restarted site broker would pass its stale retained
            # `online` on to the central one before any bridge is back
            s.conf = self.config(s, "\n".join(lines) + "\n", persist=False)
            self.start_broker(s)

    def urls(self, m):
        return [self.site_of(m).url]

    def kill_target(self, placement):
        return self.sites[0]


class Rabbit:
    """A RabbitMQ cluster of three nodes, each in a namespace of its own, with its MQTT plugin
    (MQTT 3.1.1 only); every bridge has the three as its broker list and starts from a random
    one. The dashboard is on the third node; the node with the most bridges is the one killed."""

    name = "rabbitmq"
    protocol = "3.1.1"
    # a session kept by RabbitMQ is a durable queue: every QoS 1 message to it is written to
    # disk before the publisher has its acknowledgement. The dashboard's node is never killed,
    # so its session need not outlive a connection.
    dash_clean = True

    def __init__(self, net, work, machines, opts):
        self.net, self.work, self.opts = net, work, opts
        self.brokers = [Broker("r%d" % i, "192.0.2.%d" % i, "rabbitmq") for i in (1, 2, 3)]
        self.dash_broker = self.brokers[2]

    def nodename(self, b):
        return "rabbit@" + b.address

    def env(self, b):
        d = os.path.join(self.work, b.short)
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(d, "home"),
            "RABBITMQ_CONF_ENV_FILE": os.path.join(d, "rabbitmq-env.conf"),
            "RABBITMQ_NODENAME": self.nodename(b),
            "RABBITMQ_USE_LONGNAME": "true",
            "RABBITMQ_NODE_IP_ADDRESS": b.address,
            "RABBITMQ_MNESIA_BASE": os.path.join(d, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(d, "log"),
            "RABBITMQ_CONFIG_FILE": os.path.join(d, "rabbitmq.conf"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(d, "enabled_plugins"),
            "RABBITMQ_PID_FILE": os.path.join(d, "rabbit.pid"),
        })
        return env

    def prepare(self, b):
        d = os.path.join(self.work, b.short)
        for sub in ("home", "mnesia", "log"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        cookie = os.path.join(d, "home", ".erlang.cookie")
        with open(cookie, "w") as f:
            f.write(COOKIE)
        os.chmod(cookie, 0o400)
        open(os.path.join(d, "rabbitmq-env.conf"), "w").close()
        with open(os.path.join(d, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
            f.write("listeners.tcp.default = 5672\nmqtt.listeners.tcp.default = %d\n" % MQTT)
            f.write("mqtt.allow_anonymous = true\nloopback_users = none\n")
            # retained values in memory (the default keeps each on disk, a write per value);
            # a subscriber may have 100 messages unacknowledged (the default 10 holds a
            # dashboard of a whole fleet to ten round trips' worth)
            f.write("mqtt.retained_message_store = rabbit_mqtt_retained_msg_store_ets\n")
            f.write("mqtt.prefetch = 100\nmqtt.tcp_listen_options.nodelay = true\n")
            f.write("cluster_formation.peer_discovery_backend = classic_config\n")
            for i, o in enumerate(self.brokers):
                f.write("cluster_formation.classic_config.nodes.%d = %s\n" % (i + 1, self.nodename(o)))
            f.write("log.console = false\nlog.file.level = warning\n")

    def start_node(self, b):
        b.proc = self.net.start(b.short, ["/usr/lib/rabbitmq/bin/rabbitmq-server"],
                                os.path.join(self.work, b.short + ".log"), env=self.env(b))

    def start(self):
        for b in self.brokers:
            self.net.add(b.short, b.address)
            self.prepare(b)
        for b in self.brokers:
            self.start_node(b)
        for b in self.brokers:
            if not wait_port(self.net, b.short, b.address, MQTT, 90):
                raise RuntimeError("RabbitMQ node %s did not take MQTT" % b.address)

    def urls(self, m):
        return [b.url for b in self.brokers]

    def kill_target(self, placement):
        counts = {b.address: 0 for b in self.brokers}
        for addr in placement.values():
            if addr in counts:
                counts[addr] += 1
        # the dashboard's node stays up: the fault is the bridges' broker going away
        others = [b for b in self.brokers if b is not self.dash_broker]
        return max(others, key=lambda b: counts[b.address])

    def beam_pid(self, b):
        out = subprocess.run(["ip", "netns", "pids", self.net.ns(b.short)], capture_output=True,
                             text=True).stdout.split()
        for pid in out:
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() == "beam.smp":
                        return int(pid)
            except OSError:
                pass
        return None

    def kill(self, b):
        pid = self.beam_pid(b)
        if pid:
            os.kill(pid, 9)
        b.proc.p.wait(10)

    def restart(self, b):
        self.start_node(b)
        if not wait_port(self.net, b.short, b.address, MQTT, 90):
            raise RuntimeError("RabbitMQ node %s did not come back" % b.address)

    def capture_veths(self, broker):
        return None

    def stop(self):
        pass


ENGINES = {"mosquitto": Mosquitto, "rabbitmq": Rabbit, "sites": Sites}
