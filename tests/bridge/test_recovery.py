"""Both sides come back: the bridge killed, the broker stopped and started again, a broker of
the list gone, a panel unplugged and replugged; SIGHUP, SIGTERM and --check."""

import os
import re
import signal
import subprocess
import time

import pytest

from bridge_env import BRIDGE, WAIT, Rig, make_ca, numbers, until, yaml_config


def online(m):
    return m.payload == b"online"


def offline(m):
    return m.payload == b"offline"


def test_the_broker_tells_offline_when_the_bridge_is_killed(world):
    rig = Rig(world)
    assert rig.dash.wait(rig.topic("bridge", "state"), online)
    since = rig.dash.mark()
    rig.bridge.stop(signal.SIGKILL)
    got = rig.dash.wait(rig.topic("bridge", "state"), offline, since=since)
    # The will: retained, at QoS 1.
    assert got is not None and got.qos == 1 and got.retain, rig.broker.text()[-2000:]
    late = world.dashboard(rig.broker.port, subscribe=[rig.topic("bridge", "state")])
    kept = late.wait(rig.topic("bridge", "state"))
    assert kept is not None and kept.retain and kept.payload == b"offline", kept


def broker_gap(world, rig, count):
    """Stops the broker, has the panel send count values, starts the broker again and
    subscribes a dashboard before the bridge is back; (dashboard, first value of the gap)."""
    sim = rig.sims["lobby"]
    first = 1
    for attempt in range(3):
        rig.broker.stop()
        # Events while the broker is away.
        sim.do(*("value p %d" % n for n in range(first, first + count)))
        assert sim.wait_line(lambda l: l.endswith("E+p.value=%d" % (first + count - 1)))
        time.sleep(0.5)
        rig.broker.start()
        # Subscribed before the bridge's next try, which comes a second or more after its last.
        dash = world.dashboard(rig.broker.port, as_published=False)
        state = dash.wait(rig.topic("bridge", "state"), online, seconds=60)
        assert state is not None, rig.bridge.text()[-3000:]
        if not state.retain:
            return dash, first
        # The bridge was back before the dashboard: the gap's events went by unseen.
        print("the bridge reconnected before the dashboard subscribed; again")
        dash.close()
        first += count
    pytest.fail("the bridge always reconnected before the dashboard")


def test_events_of_a_broker_gap_come_in_order_and_the_retained_topics_again(world):
    rig = Rig(world, config={"objects": {"lobby": {"e1.text": "text", "p.value": "number"}}})
    assert rig.request("lobby/e1/text/set", "kept")["status"] == "ok"
    rig.sims["lobby"].do("value p 0")
    assert rig.dash.wait(rig.topic("lobby", "p", "value"), lambda m: m.payload == b"0")
    rig.dash.close()
    dash, first = broker_gap(world, rig, 50)
    topic = rig.topic("lobby", "event")
    assert dash.wait(topic, lambda m: int(m.json()["value"]) == first + 49) is not None, \
        numbers(dash.on(topic))
    got = numbers(dash.on(topic))
    # An event the broker had not acknowledged when it went away may come again ahead of the
    # gap's (a duplicate QoS 1 allows); the gap's come whole and in order after it.
    again = [n for n in got if n < first]
    assert again == sorted(again) and got[len(again):] == list(range(first, first + 50)), got
    # The broker forgot the retained topics; the bridge published them again.
    late = world.dashboard(rig.broker.port)
    for levels, payload in [(("bridge", "state"), b"online"), (("lobby", "availability"), b"online"),
                            (("lobby", "p", "value"), b"%d" % (first + 49)),
                            (("lobby", "e1", "text"), b"kept")]:
        kept = late.wait(rig.topic(*levels), lambda m: m.retain)
        assert kept is not None and kept.payload == payload, (levels, kept)
    assert late.wait(rig.topic("bridge", "panels"), lambda m: m.retain) is not None


def test_past_the_queue_the_oldest_events_of_a_gap_are_dropped_and_counted(world):
    rig = Rig(world, config={}, queue=20)
    rig.dash.close()
    dash, first = broker_gap(world, rig, 50)
    got = dash.wait_count(rig.topic("lobby", "event"), 20)
    time.sleep(1)
    got = dash.on(rig.topic("lobby", "event"))
    # The newest 20, in order; the 30 before them dropped.
    assert numbers(got) == list(range(first + 30, first + 50)), numbers(got)

    def told(m):
        body = m.json()
        lobby = [p for p in body.get("panels", []) if p.get("name") == "lobby"]
        return body.get("events_dropped") == 30 or (lobby and lobby[0].get("events_lost") == 30)

    assert dash.wait(rig.topic("bridge", "panels"), told), dash.on(rig.topic("bridge", "panels"))
    assert "drop" in rig.bridge.text().lower(), rig.bridge.text()


def test_the_broker_list_goes_on_to_the_next(world):
    a, b = world.broker(name="a"), world.broker(name="b")
    sim = world.sim("lobby")
    dashes = {a: world.dashboard(a.port), b: world.dashboard(b.port)}
    config = yaml_config(os.path.join(world.folder, "list.yaml"), [a.url, b.url],
                         [{"name": "lobby", "device": sim.device}], base="plant")
    bridge = world.bridge(["--config", config])

    def which():
        for broker, dash in dashes.items():
            if dash.on("plant/bridge/state") and dash.on("plant/bridge/state")[-1].payload == b"online":
                return broker
        return None

    end = time.monotonic() + WAIT
    while which() is None and time.monotonic() < end:
        time.sleep(0.05)
    first = which()
    assert first is not None, bridge.text()
    other = b if first is a else a
    since = dashes[other].mark()
    first.stop()
    # The first broker gone: the bridge goes on to the other, within its growing pause.
    got = dashes[other].wait("plant/bridge/state", online, since=since, seconds=60)
    assert got is not None, bridge.text()
    sim.do("click b1")
    assert dashes[other].wait("plant/lobby/event", since=since) is not None


@pytest.mark.parametrize("tcp", [False, True], ids=["pty", "socket"])
def test_a_panel_unplugged_and_replugged(world, tcp):
    rig = Rig(world, tcp=("lobby",) if tcp else (),
              config={"objects": {"lobby": {"e1.text": "text", "p.value": "number"}}})
    sim = rig.sims["lobby"]
    availability = rig.topic("lobby", "availability")
    since = rig.dash.mark()
    sim.do("unplug")
    begun = time.monotonic()
    got = rig.dash.wait(availability, offline, since=since)
    assert got is not None, rig.bridge.text()
    print("offline %.3f s after the unplug" % (time.monotonic() - begun))
    # Within 1 s on an idle machine; a loaded one gets room.
    assert time.monotonic() - begun < 3
    # The panel changes while unplugged; the bridge learns it by asking again.
    mark = sim.mark()
    since = rig.dash.mark()
    sim.do('set e1.text="fresh"', "set p.value=77", "replug")
    assert rig.dash.wait(availability, online, since=since, seconds=60), rig.bridge.text()
    assert sim.await_wire("e1.text?", since=mark) and sim.await_wire("p.value?", since=mark)
    assert rig.dash.wait(rig.topic("lobby", "p", "value"), lambda m: m.payload == b"77",
                         since=since)
    assert rig.dash.wait(rig.topic("lobby", "e1", "text"), lambda m: m.payload == b"fresh",
                         since=since)
    sim.do("click b2")
    assert rig.dash.wait(rig.topic("lobby", "event"), since=since)


def test_sighup_adds_and_removes_panels_and_keeps_a_bad_file_out(world):
    rig = Rig(world, panels=("lobby", "dock"), config={})
    lobby, dock = rig.sims["lobby"], rig.sims["dock"]
    entries = {"lobby": {"name": "lobby", "device": lobby.device},
               "dock": {"name": "dock", "device": dock.device}}
    # Only lobby at first.
    yaml_config(rig.config, rig.broker.url, [entries["lobby"]], base="plant")
    rig.bridge.stop()
    since = rig.dash.mark()
    rig.bridge = world.bridge(["--config", rig.config], name="bridge2")
    # Up before the first SIGHUP, which would end a process that has not yet taken it.
    assert rig.dash.wait(rig.topic("bridge", "state"), online, since=since), rig.bridge.text()
    opened = sum("host opened the port" in l for l in lobby.lines)

    yaml_config(rig.config, rig.broker.url, [entries["lobby"], entries["dock"]], base="plant")
    rig.bridge.send_signal(signal.SIGHUP)
    assert rig.dash.wait(rig.topic("dock", "availability"), online, since=since), rig.bridge.text()
    time.sleep(0.5)
    # lobby's settings did not change: its port was not closed and opened again.
    assert sum("host opened the port" in l for l in lobby.lines) == opened, lobby.text()

    since = rig.dash.mark()
    yaml_config(rig.config, rig.broker.url, [entries["dock"]], base="plant")
    rig.bridge.send_signal(signal.SIGHUP)
    assert rig.dash.wait(rig.topic("lobby", "availability"), offline, since=since), rig.bridge.text()
    got = rig.dash.wait(rig.topic("bridge", "panels"),
                        lambda m: b"dock" in m.payload and b"lobby" not in m.payload, since=since)
    assert got is not None, rig.dash.on(rig.topic("bridge", "panels"))

    with open(rig.config, "a") as f:
        f.write("panels: [ this is : not\n")
    rig.bridge.send_signal(signal.SIGHUP)
    assert rig.bridge.alive()
    until(lambda: re.search(re.escape(rig.config) + r":\d+: ", rig.bridge.text()), 10)
    assert re.search(re.escape(rig.config) + r":\d+: ", rig.bridge.text()), rig.bridge.text()
    # The running settings are kept.
    assert rig.request("dock/p/value/set", "5")["status"] == "ok"
    assert dock.await_wire("p.value=5")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_says_offline_everywhere_and_exits_0_within_2_s(world, sig):
    rig = Rig(world, panels=("lobby", "dock"), tcp=("dock",))
    since = rig.dash.mark()
    begun = time.monotonic()
    rig.bridge.send_signal(sig)
    status = rig.bridge.process.wait(10)
    took = time.monotonic() - begun
    assert status == 0, rig.bridge.text()
    assert took < 2, took
    for levels in [("lobby", "availability"), ("dock", "availability"), ("bridge", "state")]:
        assert rig.dash.wait(rig.topic(*levels), offline, since=since), levels
    # A clean disconnect: the broker did not have to send the will.
    assert re.search(r"Client \S+ disconnected\.", rig.broker.text()), rig.broker.text()[-2000:]


# File text (one case a row), and the line the reason must name.
BAD_FILES = [
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels: [ oops\n", None),
    ("broker:\n  url: ftp://127.0.0.1:1883\npanels:\n  - name: a\n    device: /dev/null\n", 2),
    ("broker:\n  url: mqtt://127.0.0.1:1883\n  protocol: \"4\"\npanels:\n"
     "  - name: a\n    device: /dev/null\n", 3),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: a+b\n    device: /dev/null\n", 4),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: a/b\n    device: /dev/null\n", 4),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: \"#\"\n    device: /dev/null\n", 4),
    ("broker:\n  url: mqtt://127.0.0.1:1883\nbase_topic: a/#\npanels:\n"
     "  - name: a\n    device: /dev/null\n", 3),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: a\n    device: /dev/null\n"
     "  - name: a\n    device: /dev/zero\n", 6),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: a\n    device: /dev/null\n"
     "    baud: fast\n", 6),
    ("broker:\n  url: mqtt://127.0.0.1:1883\nqueue: -5\npanels:\n"
     "  - name: a\n    device: /dev/null\n", 3),
    ("broker:\n  url: mqtt://127.0.0.1:1883\npanels:\n  - name: a\n    device: /dev/null\n"
     "    objects: {e1.text: colour}\n", 6),
]


def test_check_reads_a_good_file_and_names_the_line_of_a_bad_one(folder):
    good = os.path.join(folder, "good.yaml")
    ca = os.path.join(folder, "ca.pem")
    make_ca(folder, "check")
    os.rename(os.path.join(folder, "check-ca.pem"), ca)
    yaml_config(good, ["mqtt://127.0.0.1:1883", "mqtts://127.0.0.1:8883"],
                [{"name": "lobby_1", "device": "/dev/ttyUSB0", "baud": 9600,
                  "objects": {"e1.text": "text", "p.value": "number", "b1": "button",
                              "a1.value": "picture"}},
                 {"name": "dock-2", "device": "socket://127.0.0.1:4001", "enabled": False}],
                base="plant", queue=500, homeassistant=True, keepalive=15, protocol="3.1.1",
                ca_file=ca)
    done = subprocess.run([BRIDGE, "--config", good, "--check"], capture_output=True, timeout=30)
    assert done.returncode == 0, done
    faults = []
    for n, (text, line) in enumerate(BAD_FILES):
        path = os.path.join(folder, "bad%d.yaml" % n)
        with open(path, "w") as f:
            f.write(text)
        done = subprocess.run([BRIDGE, "--config", path, "--check"], capture_output=True,
                              timeout=30)
        out = (done.stdout + done.stderr).decode(errors="replace")
        found = re.search(re.escape(path) + r":(\d+): \S", out)
        if done.returncode != 78 or not found:
            faults.append("%s: status %d, %r" % (text, done.returncode, out))
        elif line is not None and int(found.group(1)) != line:
            faults.append("%s: line %s, not %d" % (text, found.group(1), line))
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("args,named", [
    (["a+b=/dev/null"], "a+b"),
    (["a#=/dev/null"], "a#"),
    (["a/b=/dev/null"], "a/b"),
    (["--base-topic", "x/+", "a=/dev/null"], "--base-topic"),
    (["=/dev/null"], "="),
    (["a=/dev/null", "a=/dev/zero"], "a"),
])
def test_a_name_that_would_make_a_topic_wild_is_refused_on_the_command_line(args, named):
    # Refused before anything opens: no broker is there to reach.
    done = subprocess.run([BRIDGE, "--broker", "mqtt://127.0.0.1:1"] + args, capture_output=True,
                          timeout=30)
    said = (done.stdout + done.stderr).decode(errors="replace")
    assert done.returncode != 0 and named in said, (done.returncode, said)
