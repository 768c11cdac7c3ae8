"""Fixtures of the bridge's end-to-end tests: a folder, a broker, panels, the bridge and
dashboards, each stopped when its test ends, whatever the outcome."""

import os
import shutil
import signal
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import bridge_env as env  # noqa: E402


def _interrupted(signum, frame):
    # CTest's time-out or a Ctrl-C: the fixtures still stop what they started.
    raise KeyboardInterrupt("signal %d" % signum)


signal.signal(signal.SIGTERM, _interrupted)


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="ostrel-i29t-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


class World:
    """What one test started, stopped in reverse order at its end."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def keep(self, thing):
        self.started.append(thing)
        return thing

    def broker(self, **kw):
        return self.keep(env.Broker(self.folder, **kw))

    def sim(self, name, **kw):
        return self.keep(env.Sim(self.folder, name, **kw))

    def bridge(self, args, **kw):
        return self.keep(env.Bridge(self.folder, args, **kw))

    def dashboard(self, port, **kw):
        return self.keep(env.Dashboard(port, **kw))

    def close(self, report):
        for thing in reversed(self.started):
            try:
                if isinstance(thing, env.Dashboard):
                    thing.close()
                else:
                    thing.stop()
            except Exception as e:  # a failed stop must not hide the others
                print("stopping %r: %s" % (thing, e))
        if report:
            for thing in self.started:
                if hasattr(thing, "text"):
                    print("---- %s\n%s" % (type(thing).__name__, thing.text()[-6000:]))


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


@pytest.fixture
def world(folder, request):
    w = World(folder)
    yield w
    failed = getattr(request.node, "rep_call", None)
    w.close(report=failed is not None and failed.failed)
