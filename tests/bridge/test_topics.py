"""The bridge's topics end to end: sets and queries from a dashboard reach the panel's wire as
whole lines and are answered, events and values come out on their topics, in order, retained
where they should be."""

import json
import subprocess

import pytest

from bridge_env import WAIT, Rig, event, numbers


def test_a_set_reaches_the_wire_and_its_value_is_kept(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    # A text is set as its plain text: the library quotes and escapes it.
    answer = rig.request("lobby/e1/text/set", 'say "hi"')
    assert answer is not None and answer["status"] == "ok", answer
    assert sim.await_wire('e1.text="say \\"hi\\""'), sim.wire
    # Any other property takes the value as the panel does.
    answer = rig.request("lobby/p/value/set", "42")
    assert answer is not None and answer["status"] == "ok", answer
    assert sim.await_wire("p.value=42"), sim.wire
    # The values that went out whole are kept, retained, the text without its quotes.
    late = world.dashboard(rig.broker.port, subscribe=[rig.topic("lobby", "#")])
    text = late.wait(rig.topic("lobby", "e1", "text"))
    value = late.wait(rig.topic("lobby", "p", "value"))
    assert text is not None and text.retain and text.payload == b'say "hi"', text
    assert value is not None and value.retain and value.payload == b"42", value


def test_a_json_set_goes_out_in_its_order(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    mark = sim.mark()
    answer = rig.request("lobby/set", '{"p.value":7,"e1.text":"a b","a1.value":"2.gif"}')
    assert answer is not None and answer["status"] == "ok", answer
    assert sim.await_wire("a1.value=2.gif", since=mark), sim.wire
    assert sim.wire_after(mark) == ["p.value=7", 'e1.text="a b"', "a1.value=2.gif"]
    # Commands one after another, sets and queries mixed, are carried out in arrival order.
    mark = sim.mark()
    for n in range(30):
        if n % 5 == 4:
            rig.dash.publish(rig.topic("lobby", "get"), "p.value")
        else:
            rig.dash.publish(rig.topic("lobby", "p", "value", "set"), str(n))
    assert sim.await_wire("p.value=28", since=mark)
    want = ["p.value?" if n % 5 == 4 else "p.value=%d" % n for n in range(29)]
    assert sim.wire_after(mark)[:29] == want, sim.wire_after(mark)


def test_a_query_under_mqtt5_is_answered_on_its_response_topic(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    sim.do("set a1.value=3.gif", "set p.value=9")
    answer = rig.request("lobby/get", "a1.value", correlation=b"\x00corr\xff")
    assert answer is not None, rig.bridge.text()
    assert answer["status"] == "ok" and answer["data"] == {"a1.value": "3.gif"}, answer
    assert sim.await_wire("a1.value?")
    answer = rig.request("lobby/get", '{"get":["a1.value","p.value"]}')
    assert answer is not None and answer["status"] == "ok", answer
    assert answer["data"] == {"a1.value": "3.gif", "p.value": "9"}, answer
    # The reply's value is kept, retained.
    got = rig.dash.wait(rig.topic("lobby", "p", "value"), lambda m: m.payload == b"9")
    assert got is not None and got.retain


def test_mosquitto_rr_gets_its_answer(world):
    # A client that is not ours: Debian's mosquitto_rr sends with a Response Topic and
    # Correlation Data and prints the answer.
    rig = Rig(world)
    rig.sims["lobby"].do("set a1.value=5.gif")
    done = subprocess.run(["mosquitto_rr", "-V", "5", "-h", "127.0.0.1", "-p",
                           str(rig.broker.port), "-t", rig.topic("lobby", "get"),
                           "-e", "rr/answer", "-m", "a1.value", "-W", str(int(WAIT))],
                          capture_output=True, timeout=WAIT + 10)
    assert done.returncode == 0, done
    answer = json.loads(done.stdout)
    assert answer["status"] == "ok" and answer["data"] == {"a1.value": "5.gif"}, answer


@pytest.mark.parametrize("bridge_protocol", ["5", "3.1.1"])
def test_a_query_under_mqtt311_is_answered_by_its_transaction(world, bridge_protocol):
    rig = Rig(world, protocol=4, bridge_args=["--protocol", bridge_protocol])
    rig.sims["lobby"].do("set a1.value=4.gif")
    since = rig.dash.mark()
    rig.dash.publish(rig.topic("lobby", "get"), '{"get":["a1.value"],"transaction":"7"}')
    got = rig.dash.wait(rig.topic("lobby", "response"), since=since)
    assert got is not None, rig.bridge.text()
    assert got.json() == {"status": "ok", "data": {"a1.value": "4.gif"}, "transaction": "7"}
    # A set with a transaction is answered the same way.
    since = rig.dash.mark()
    rig.dash.publish(rig.topic("lobby", "set"), '{"p.value":3,"transaction":"t-8"}')
    got = rig.dash.wait(rig.topic("lobby", "response"), since=since)
    assert got is not None and got.json().get("transaction") == "t-8", got
    assert got.json()["status"] == "ok", got
    assert rig.sims["lobby"].await_wire("p.value=3")


def test_events_come_in_order_and_values_are_retained(world):
    rig = Rig(world)
    sim = rig.sims["lobby"]
    sim.do("click b1", *("value p %d" % n for n in range(1, 201)), "event b2 clicked 0")
    topic = rig.topic("lobby", "event")
    got = rig.dash.wait_count(topic, 202)
    assert len(got) == 202, got[-3:]
    assert got[0].json() == event("b1", "clicked", "1")
    assert numbers(got[1:201]) == list(range(1, 201))
    assert got[201].json() == event("b2", "clicked", "0")
    assert all(m.qos == 1 and not m.retain for m in got)
    # The last value an event carried is retained (values that stream are retained at a pace
    # of their own, the last one always); events themselves are not.
    value_topic = rig.topic("lobby", "p", "value")
    last = rig.dash.wait(value_topic, lambda m: m.payload == b"200")
    assert last is not None, rig.dash.on(value_topic)[-3:]
    late = world.dashboard(rig.broker.port, subscribe=[rig.topic("lobby", "#")])
    value = late.wait(value_topic)
    assert value is not None and value.retain and value.payload == b"200", value
    assert late.wait(topic, seconds=1) is None


def test_an_event_value_that_is_not_utf8_comes_as_base64(world):
    rig = Rig(world)
    rig.sims["lobby"].do("event e1 text \\xff\\xfeok")
    got = rig.dash.wait(rig.topic("lobby", "event"))
    assert got is not None
    assert got.json() == {"object": "e1", "name": "text", "value_base64": "//5vaw=="}, got


# A set's answer says its line went out whole: the handle does not hand the panel's "C+" or
# "C-" over, so only a query's reply can be negative.
def test_a_negative_reply_is_an_error_with_its_value(world):
    rig = Rig(world)
    answer = rig.request("lobby/get", "zz.value")
    assert rig.sims["lobby"].await_wire("zz.value?")
    assert answer is not None and answer["status"] == "error", answer
    assert answer.get("code") == "OSTREL_NEGATIVE", answer
    # The bridge goes on: the next query is answered.
    assert rig.request("lobby/get", "p.value")["status"] == "ok"


def test_a_silent_panel_is_a_time_out(world):
    rig = Rig(world, config={"panel": {"query_timeout": 300}})
    sim = rig.sims["lobby"]
    sim.do("replies off")
    answer = rig.request("lobby/get", "a1.value")
    assert sim.await_wire("a1.value?")
    assert answer is not None and answer["status"] == "error", answer
    assert answer["code"] == "OSTREL_TIMEOUT", answer
    sim.do("replies on")
    assert rig.request("lobby/get", "p.value")["status"] == "ok"


def panels_of(message):
    got = message.json()
    got = got.get("panels", got) if isinstance(got, dict) else got
    return {p["name"]: p for p in got}


def test_the_state_and_panels_topics(world):
    rig = Rig(world, panels=("lobby", "dock"), tcp=("dock",))
    state = rig.dash.wait(rig.topic("bridge", "state"), lambda m: m.payload == b"online")
    assert state is not None and state.retain
    topic = rig.topic("bridge", "panels")
    # Counted: 300 events on dock over about 1.5 s, two sets and a query on lobby, one of them
    # refused by the panel.
    since = rig.dash.mark()
    for n in range(6):
        rig.sims["dock"].do(*("value p %d" % (50 * n + k) for k in range(50)), "pause 250")
    assert rig.request("lobby/p/value/set", "1")["status"] == "ok"
    assert rig.request("lobby/e1/text/set", "x")["status"] == "ok"
    assert rig.request("lobby/get", "zz.value")["status"] == "error"
    assert len(rig.dash.wait_count(rig.topic("dock", "event"), 300)) == 300

    def counted(m):
        names = panels_of(m)
        return (names.get("dock", {}).get("events") == 300 and
                names.get("lobby", {}).get("sets") == 2 and
                names.get("lobby", {}).get("queries") == 1 and
                names.get("lobby", {}).get("errors", 0) >= 1)

    got = rig.dash.wait(topic, counted, since=since)
    assert got is not None and got.retain, [m.payload for m in rig.dash.on(topic)]
    names = panels_of(got)
    assert set(names) == {"lobby", "dock"}
    assert names["dock"]["device"].startswith("socket://127.0.0.1:")
    assert names["lobby"]["state"] == names["dock"]["state"] == "open"
    assert names["dock"]["events_lost"] == 0
    # Updated on each change, at most once a second (a little room for the broker's timing).
    times = [m.when for m in rig.dash.on(topic, since=since)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= 2 and min(gaps) > 0.8, gaps
