"""Home Assistant's discovery: one config per announced object, in the component its kind
takes, one device per panel, available on both the bridge's and the panel's topic; sent again
when Home Assistant says it is back."""

import time

from bridge_env import Rig, until

OBJECTS = {"e1.text": "text", "p.value": "number", "b1": "button", "a1.value": "picture"}


def configs(dash, since=0):
    return {m.topic: m for m in dash.messages[since:]
            if m.topic.startswith("homeassistant/") and m.topic.endswith("/config") and m.payload}


# Home Assistant takes a device trigger under <prefix>/device_automation/ only.
def test_discovery_of_each_announced_object(world):
    rig = Rig(world, panels=("lobby", "dock"), homeassistant=True,
              config={"objects": {"lobby": OBJECTS, "dock": {"p.value": "number"}}})
    until(lambda: len(configs(rig.dash)) >= 6)
    time.sleep(0.5)
    got = configs(rig.dash)
    components = sorted(t.split("/")[1] for t in got)
    # lobby: text, number, a button as event and device trigger, a picture as sensor; dock: number.
    assert components == sorted(["text", "number", "event", "device_automation", "sensor",
                                 "number"]), sorted(got)
    devices = {}
    for topic, m in got.items():
        assert m.retain, topic
        body = m.json()
        device = body["device"]
        ids = device["identifiers"]
        ids = tuple(ids) if isinstance(ids, list) else (ids,)
        panel = "dock" if any("dock" in i for i in ids) else "lobby"
        devices.setdefault(panel, set()).add(ids)
        if topic.split("/")[1] == "device_automation":
            assert body["automation_type"] == "trigger" and body["type"] and body["subtype"], body
            assert body["topic"] == "plant/%s/event" % panel, body
            continue
        topics = {a["topic"] for a in body.get("availability", [])}
        assert topics == {"plant/bridge/state", "plant/%s/availability" % panel}, body
    # One device per panel.
    assert {k: len(v) for k, v in devices.items()} == {"lobby": 1, "dock": 1}, devices
    text = [m.json() for t, m in got.items() if t.split("/")[1] == "text"][0]
    assert text["command_topic"] == "plant/lobby/e1/text/set", text
    assert text["state_topic"] == "plant/lobby/e1/text", text
    # Home Assistant back: everything announced again.
    since = rig.dash.mark()
    rig.dash.publish("homeassistant/status", "online")
    for topic in got:
        assert rig.dash.wait(topic, since=since), topic
