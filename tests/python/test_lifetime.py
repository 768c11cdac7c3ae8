"""A Panel's handle and port over its life: exits with threads still in calls, collection."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import ostrel

# A program that serves a panel (a pty of its own, nobody answering) from a daemon thread
# and ends its main thread while the call waits inside the library.
_DAEMON_EXIT = textwrap.dedent("""
    import os, pty, sys, threading, time, tty
    import ostrel
    master, slave = pty.openpty()
    tty.setraw(slave)
    panel = ostrel.Panel(os.ttyname(slave), query_timeout=None)
    calls = {
        "run": panel.run,
        "poll": panel.poll,
        "events": lambda: list(panel.events()),
        "query": lambda: panel.query("a1", "value"),
    }
    threading.Thread(target=calls[sys.argv[1]], daemon=True).start()
    time.sleep(0.2)
    print("main ends")
""")


@pytest.mark.parametrize("call", ["run", "poll", "events", "query"])
def test_a_daemon_thread_in_a_call_does_not_crash_the_exit(call):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", _DAEMON_EXIT, call], capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "main ends\n", "")


class Owner:
    """A program's object that keeps its panel and traces to one of its own methods."""

    def __init__(self, path):
        self.lines = []
        self.panel = ostrel.Panel(path, trace=self.trace)

    def trace(self, kind, line):
        self.lines.append(line)


def test_a_panel_tracing_to_its_owners_method_is_collected(fake):
    owner = Owner(fake.path)
    owner.panel.set("e1", "text", "1")
    assert owner.lines == ["<-e1.text=1"]
    del owner
    gc.collect()
    ostrel.Panel(fake.path).close()  # the port was let go


@pytest.mark.asyncio
async def test_a_panel_dropped_after_its_consumer_was_cancelled_is_collected(fake):
    panel = ostrel.Panel(fake.path)

    async def consume():
        async for _ in panel.aevents():
            pass

    task = asyncio.ensure_future(consume())
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    del panel, task, consume
    await asyncio.sleep(0.05)  # the loop lets go of the cancelled task's last step
    gc.collect()
    again = ostrel.Panel(fake.path)  # the port was let go, and the loop may watch it anew
    fake.send(b"E+b1.clicked=1\r\n")
    async for event in again.aevents(timeout=5):
        assert event.object == "b1"
        break
    else:
        raise AssertionError("no event on the panel made anew")
    again.close()


@pytest.mark.asyncio
async def test_a_panel_lives_as_long_as_its_aevents(fake):
    fake.send(b"E+b1.clicked=1\r\n")
    async for event in ostrel.Panel(fake.path).aevents(timeout=5):
        gc.collect()  # the iteration holds the only reference to its panel
        assert event.object == "b1"
        break
