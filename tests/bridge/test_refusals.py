"""Commands the bridge must not carry out, or not now: retained, expired, for a lost panel, past
a full queue, or not readable. Each is answered when it asks to be, and nothing of it reaches
the panel's wire."""

import os
import random
import time

from bridge_env import WAIT, Rig


def test_a_retained_command_is_not_carried_out(world):
    def leave_commands(rig):
        rig.dash.publish(rig.topic("lobby", "p", "value", "set"), "11", retain=True)
        rig.dash.publish(rig.topic("lobby", "set"), '{"e1.text":"stale"}', retain=True)
        rig.dash.publish(rig.topic("lobby", "get"), "a1.value", retain=True)

    rig = Rig(world, before_bridge=leave_commands)
    sim = rig.sims["lobby"]
    # The bridge is subscribed and ready: a command sent now is carried out...
    assert rig.request("lobby/p/value/set", "12")["status"] == "ok"
    assert sim.await_wire("p.value=12")
    # ...but the retained ones it was handed at its subscription were not.
    assert sim.wire_after(0) == ["p.value=12"], sim.wire
    assert "retain" in rig.bridge.text().lower(), rig.bridge.text()


def test_a_command_past_its_expiry_is_not_carried_out(world):
    # A query the panel never answers holds the panel for its time-out; a set with a 1 s
    # expiry waits behind it and has expired when its turn comes.
    rig = Rig(world, config={"panel": {"query_timeout": 3000}})
    sim = rig.sims["lobby"]
    sim.do("replies off")
    since = rig.dash.mark()
    rig.dash.publish(rig.topic("lobby", "get"), "a1.value", response_topic="dash/q",
                     correlation=b"q")
    assert sim.await_wire("a1.value?")
    rig.dash.publish(rig.topic("lobby", "p", "value", "set"), "66", expiry=1,
                     response_topic="dash/s", correlation=b"s")
    assert rig.dash.wait("dash/q", since=since), "the query was never answered"
    time.sleep(1)
    assert "p.value=66" not in sim.wire, sim.wire
    assert "expir" in rig.bridge.text().lower(), rig.bridge.text()
    # The panel takes commands again.
    assert rig.request("lobby/p/value/set", "67")["status"] == "ok"


def test_a_command_for_a_lost_panel_is_answered_at_once_and_never_replayed(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    sim.do("unplug")
    assert rig.dash.wait(rig.topic("lobby", "availability"), lambda m: m.payload == b"offline")
    begun = time.monotonic()
    answer = rig.request("lobby/p/value/set", "13")
    took = time.monotonic() - begun
    assert answer is not None, rig.bridge.text()
    assert answer["status"] == "error" and answer["code"] == "OSTREL_NOT_OPEN", answer
    # At once, not when the panel is back: it is still unplugged.
    assert took < 5, took
    mark = sim.mark()
    since = rig.dash.mark()
    sim.do("replug")
    assert rig.dash.wait(rig.topic("lobby", "availability"), lambda m: m.payload == b"online",
                         since=since, seconds=60)
    assert rig.request("lobby/p/value/set", "14")["status"] == "ok"
    assert sim.await_wire("p.value=14", since=mark)
    assert "p.value=13" not in sim.wire_after(mark), sim.wire


def test_a_full_queue_answers_busy(world):
    rig = Rig(world, config={"panel": {"query_timeout": 200}})
    sim = rig.sims["lobby"]
    sim.do("replies off")
    count = 80
    since = rig.dash.mark()
    for n in range(count):
        rig.dash.publish(rig.topic("lobby", "get"), "a1.value", qos=0,
                         response_topic="dash/busy", correlation=b"%d" % n)
    got = rig.dash.wait_count("dash/busy", count, seconds=WAIT + count * 0.2, since=since)
    answers = {m.properties.CorrelationData: m.json() for m in got}
    assert len(got) == count and len(answers) == count, "%d answers of %d" % (len(got), count)
    busy = [a for a in answers.values() if "busy" in (a.get("status"), a.get("code"))]
    timed_out = [a for a in answers.values() if a.get("code") == "OSTREL_TIMEOUT"]
    assert busy, answers
    assert len(busy) + len(timed_out) == count, answers
    # A command answered busy sent nothing.
    assert sim.wire.count("a1.value?") == len(timed_out)


def noise(size):
    r = random.Random(29)
    return bytes(r.getrandbits(8) for _ in range(size))


# Topic under the base, payload, and what the case is.
UNREADABLE = [
    ("lobby/set", b"not json", "a JSON set that is not JSON"),
    ("lobby/set", b'["e1.text","x"]', "a JSON set that is not an object"),
    ("lobby/get", b'{"get":"a1.value"', "a JSON get cut short"),
    ("lobby/e1/text/set", b"a\rb", "a CR in a text"),
    ("lobby/p/value/set", b"1\n2", "an LF in a value"),
    ("lobby/p/value/set", b"1\x002", "a NUL in a value"),
    ("lobby/set", b'{"e1.text":"a\\nb"}', "an LF in a JSON set's value"),
    ("nosuch/p/value/set", b"1", "an unknown panel"),
    ("lobby/p-q/value/set", b"1", "an object name that is not one"),
    ("lobby/set", b'{"e1":"x"}', "a JSON key without a property"),
    ("lobby/set", b'{"e1.te xt":"x"}', "a property name that is not one"),
    ("lobby/get", b"a1.value?", "a query of a name that is not one"),
    ("lobby/get", b'{"get":["a1.value","p.value=1"]}', "a JSON get with a set in it"),
    ("lobby/p/value/set", b"7" * (64 * 1024 + 1), "a payload over 64 KiB"),
    ("lobby/set", noise(1 << 20), "1 MiB of noise as a JSON set"),
    ("lobby/get", noise(1 << 20), "1 MiB of noise as a get"),
    ("lobby/set", b'{"e1.t\xffxt":"x"}', "invalid UTF-8 in a name"),
    ("lobby/get", b'{"get":["a1.v\xc3alue"]}', "invalid UTF-8 in a queried name"),
]


def test_payloads_that_do_not_read_are_answered_and_send_nothing(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    faults = []
    for n, (topic, payload, what) in enumerate(UNREADABLE):
        mark = sim.mark()
        answer = rig.request(topic, payload, correlation=b"bad-%d" % n)
        if answer is None:
            faults.append("%s: no answer" % what)
        elif answer.get("status") != "error" or not answer.get("error"):
            faults.append("%s: answered %r" % (what, answer))
        # A good set behind it is the first line on the wire.
        good = "p.value=%d" % (100 + n)
        ok = rig.request("lobby/p/value/set", good.split("=")[1])
        if not ok or ok.get("status") != "ok" or not sim.await_wire(good, since=mark):
            faults.append("%s: the set behind it failed: %r" % (what, ok))
        if sim.wire_after(mark)[:1] != [good]:
            faults.append("%s: on the wire %r" % (what, sim.wire_after(mark)))
        if not rig.bridge.alive():
            faults.append("%s: the bridge died" % what)
            break
    assert not faults, "\n".join(faults) + "\n" + rig.bridge.text()[-3000:]
    # One rough size check: the log did not take the whole noise in.
    assert os.path.getsize(rig.bridge.log) < 256 * 1024


def test_a_command_sent_while_the_bridge_is_away_is_not_carried_out_later(world):
    # The bridge's session is clean and its subscriptions QoS 0: the broker keeps nothing for it.
    rig = Rig(world)
    sim = rig.sims["lobby"]
    rig.bridge.stop()
    rig.dash.publish(rig.topic("lobby", "p", "value", "set"), "21", qos=1)
    rig.dash.publish(rig.topic("lobby", "get"), "a1.value", qos=2)
    mark = sim.mark()
    since = rig.dash.mark()
    rig.bridge = world.bridge(rig.args, name="again")
    assert rig.dash.wait(rig.topic("bridge", "state"), lambda m: m.payload == b"online",
                         since=since), rig.bridge.text()
    assert rig.request("lobby/p/value/set", "22")["status"] == "ok"
    assert sim.await_wire("p.value=22", since=mark)
    assert sim.wire_after(mark) == ["p.value=22"], sim.wire_after(mark)
