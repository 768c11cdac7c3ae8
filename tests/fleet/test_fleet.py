"""The fleet bench in small: machines in network namespaces, a broker restart, a machine cut
off, and what an interrupted run leaves."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

FLEET = os.environ.get("OSTREL_FLEET", os.path.join(os.path.dirname(__file__), "..", "..",
                                                    "bench", "fleet"))
BIN = os.environ.get("OSTREL_BIN", "build/bin")

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root for network namespaces")

SMALL = ["--engine", "mosquitto", "--machines", "2", "--panels", "2", "--bin", BIN,
         "--keepalive", "5", "--outage", "3", "--cut", "15", "--steady", "2",
         "--capacity-events", "0"]


def tag_of(pid):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    s = ""
    while True:
        pid, r = divmod(pid, 36)
        s = digits[r] + s
        if not pid:
            return "osf" + s + "x"


def left_behind(prefix):
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    return [n for n in re.findall(r"\S+", names) if n.startswith(prefix)] + \
        [l for l in re.findall(r"^\d+: (\S+?)[:@]", links, re.M) if l.startswith(prefix)]


def drop_kept_logs(out):
    """A run that failed on purpose keeps its logs for a person to read: not a test's."""
    for d in re.findall(r"logs kept in (/tmp/osf\S+)", out):
        shutil.rmtree(d, ignore_errors=True)


def test_a_small_fleet_loses_nothing():
    p = subprocess.Popen([FLEET, *SMALL, "--faults", "kill,cut", "--check"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = p.communicate(timeout=360)[0]
    print(out)
    assert p.returncode == 0, out[-4000:]
    assert re.search(r"events fed \d+, lost 0 ", out), out
    assert "out of order 0" in out
    assert re.search(r"m00/bridge/state offline at the dashboard \d", out), out
    assert re.search(r"kill -9 of b1 .*2 bridges on it", out), out
    assert left_behind(tag_of(p.pid)) == []


def test_a_bridge_that_drops_events_fails_the_check():
    # a queue of one event: the bridge drops what comes while the broker is away, and says so
    p = subprocess.run([FLEET, *SMALL, "--faults", "kill", "--queue", "1", "--check"],
                       capture_output=True, text=True, timeout=360)
    drop_kept_logs(p.stdout)
    assert p.returncode == 1, p.stdout[-4000:]
    m = re.search(r"lost (\d+) \(.*the bridges' bound dropped (\d+)\)", p.stdout)
    assert m and int(m.group(1)) > 0 and int(m.group(2)) > 0, p.stdout[-4000:]
    assert "events lost between panel and dashboard that the broker never took" in p.stdout


def test_an_interrupted_fleet_leaves_nothing():
    p = subprocess.Popen([FLEET, *SMALL, "--faults", "cut", "--cut", "60"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    prefix = tag_of(p.pid)
    seen = []
    deadline = time.monotonic() + 120
    for line in p.stdout:
        seen.append(line)
        if "cut off for" in line or time.monotonic() > deadline:
            break
    assert any("cut off for" in l for l in seen), "".join(seen)
    assert left_behind(prefix), "the run's namespaces should be up while it runs"
    p.send_signal(signal.SIGINT)
    rest = p.communicate(timeout=60)[0]
    drop_kept_logs(rest)
    assert p.returncode == 130, "".join(seen) + rest
    assert left_behind(prefix) == []
    # nothing of the run still running: no process has the run's folder on its command line
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    assert prefix not in ps
