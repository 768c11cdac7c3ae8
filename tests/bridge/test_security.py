"""mqtts:// verified against the CA given, a password file kept private, and the password in
no output."""

import os
import subprocess
import time

from bridge_env import BRIDGE, make_ca, until, yaml_config

PASSWORD = "pw-29-never-shown"


def online(m):
    return m.payload == b"online"


def test_mqtts_takes_the_right_ca_and_refuses_a_wrong_one(world):
    good = make_ca(world.folder, "good")
    wrong = make_ca(world.folder, "wrong")
    broker = world.broker(tls=good)
    sim = world.sim("lobby")
    dash = world.dashboard(broker.port)
    right = yaml_config(os.path.join(world.folder, "right.yaml"), broker.tls_url,
                        [{"name": "lobby", "device": sim.device}], base="right", ca_file=good[0])
    bridge = world.bridge(["--config", right], name="right")
    assert dash.wait("right/bridge/state", online), bridge.text()
    sim.do("click b1")
    assert dash.wait("right/lobby/event"), bridge.text()

    other = world.sim("dock")
    refused = yaml_config(os.path.join(world.folder, "refused.yaml"), broker.tls_url,
                          [{"name": "dock", "device": other.device}], base="refused",
                          ca_file=wrong[0])
    bridge = world.bridge(["--config", refused], name="refused")
    time.sleep(5)
    assert dash.on("refused/bridge/state") == [], dash.on("refused/bridge/state")
    # It says why: never a silent failure.
    said = bridge.text().lower()
    assert any(word in said for word in ("certificate", "verify", "tls", "ssl")), said


def write_password(path, mode):
    with open(path, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(path, mode)


def test_a_password_file_is_private_and_the_password_is_never_shown(world):
    broker = world.broker(users={"bridge": PASSWORD})
    sim = world.sim("lobby")
    dash = world.dashboard(broker.port)
    secret = os.path.join(world.folder, "mqtt.pass")
    write_password(secret, 0o600)
    config = yaml_config(os.path.join(world.folder, "auth.yaml"), broker.auth_url,
                         [{"name": "lobby", "device": sim.device}], base="auth",
                         username="bridge", password_file=secret)
    check = subprocess.run([BRIDGE, "--config", config, "--check"], capture_output=True,
                           timeout=30)
    assert check.returncode == 0, check
    bridge = world.bridge(["--config", config, "--log-level", "debug"], name="auth")
    assert dash.wait("auth/bridge/state", online), bridge.text()
    sim.do("click b1")
    assert dash.wait("auth/lobby/event")
    panels = dash.wait("auth/bridge/panels")
    assert panels is not None
    seen = [check.stdout, check.stderr, panels.payload]

    # Readable by group or others: refused, at --check and at the start.
    for mode in (0o640, 0o604):
        write_password(secret, mode)
        check = subprocess.run([BRIDGE, "--config", config, "--check"], capture_output=True,
                               timeout=30)
        assert check.returncode == 78, check
        assert b"mqtt.pass" in check.stdout + check.stderr, check
        started = subprocess.run([BRIDGE, "--config", config], capture_output=True, timeout=30)
        assert started.returncode != 0, started
        seen += [check.stdout, check.stderr, started.stdout, started.stderr]

    # A wrong password: the broker refuses it, and the log does not show what was sent.
    write_password(secret, 0o600)
    with open(secret, "w") as f:
        f.write(PASSWORD + "-wrong\n")
    wrong = world.bridge(["--config", config, "--log-level", "debug"], name="wrong")
    until(lambda: "refused" in wrong.text().lower() or "not authori" in wrong.text().lower() or
          not wrong.alive(), 10)
    wrong.stop()
    bridge.stop()
    seen += [open(bridge.log, "rb").read(), open(wrong.log, "rb").read()]
    for text in seen:
        assert PASSWORD.encode() not in text, text
