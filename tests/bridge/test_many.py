"""64 panels on one bridge: every event on its own panel's topic, whole, once and in order,
and every set on its own panel's wire."""

from bridge_env import WAIT, Rig

PANELS = 64
EVENTS = 50


def test_64_panels_lose_nothing_and_mix_nothing(world):
    names = ["p%02d" % k for k in range(PANELS)]
    # Every fourth panel over socket://, the others on ptys.
    rig = Rig(world, panels=names, tcp=names[::4])
    for k, name in enumerate(names):
        rig.sims[name].do(*("event n v %d_%d" % (k, n) for n in range(EVENTS)))
    faults = []
    for k, name in enumerate(names):
        got = rig.dash.wait_count(rig.topic(name, "event"), EVENTS, seconds=WAIT * 2)
        values = [m.json().get("value") for m in got]
        if values != ["%d_%d" % (k, n) for n in range(EVENTS)]:
            faults.append("%s: %r" % (name, values))
    # Nothing else was published under the panels' event topics.
    for m in list(rig.dash.messages):
        levels = m.topic.split("/")
        if levels[-1] == "event" and (len(levels) != 3 or levels[1] not in names):
            faults.append("stray: %r" % m)
    assert not faults, "\n".join(faults[:20])
    # A set to each panel reaches that panel's wire only.
    for k, name in enumerate(names):
        rig.dash.publish(rig.topic(name, "p", "value", "set"), str(1000 + k))
    for k, name in enumerate(names):
        sim = rig.sims[name]
        assert sim.await_wire("p.value=%d" % (1000 + k)), (name, sim.wire)
    for k, name in enumerate(names):
        sets = [l for l in rig.sims[name].wire if l.startswith("p.value=")]
        assert sets == ["p.value=%d" % (1000 + k)], (name, sets)
