"""Fixtures: a panel played by the test on the master end of a pty pair, and panel_sim."""

import os
import pty
import queue
import select
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if not os.environ.get("PYTHONPATH"):  # the package of the source tree unless one is named
    sys.path.insert(0, str(ROOT / "python"))


class FakePanel:
    """The device end of a pty pair: reads the host's lines (CR-ended) and answers sets with
    C+ and queries from ``values`` (Q+ or, for a value in ``negative``, Q-), unless told not to."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.lines = queue.Queue()
        self.values = {}
        self.negative = set()
        self.answer = True
        self.reading = True
        self.read_bytes = bytearray()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        partial = b""
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready or not self.reading:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            self.read_bytes += data
            partial += data
            while b"\r" in partial:
                line, partial = partial.split(b"\r", 1)
                self.lines.put(line)
                if self.answer:
                    self._reply(line)

    def _reply(self, line):
        if line.endswith(b"?"):
            key = line[:-1]
            value = self.values.get(key, b"")
            status = b"-" if key in self.negative else b"+"
            self.send(b"Q" + status + key + b"=" + value + b"\r\n")
        elif b"=" in line:
            self.send(b"C+\r\n")

    def stall(self):
        """Stops reading and fills the host's output queue, so that its next write waits."""
        self.reading = False
        time.sleep(0.1)
        os.set_blocking(self.slave, False)
        try:
            # The kernel moves bytes on into the master's buffer a moment later, making room
            # again: full means no room after a pause.
            quiet = 0
            while quiet < 3:
                try:
                    os.write(self.slave, b"\r" * 4096)
                    quiet = 0
                except BlockingIOError:
                    quiet += 1
                    time.sleep(0.02)
        finally:
            os.set_blocking(self.slave, True)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def line(self, timeout=5.0):
        """The host's next line, without its CR."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no host line within {timeout} s") from None

    def no_line(self, seconds=0.2):
        with pytest.raises(AssertionError):
            self.line(seconds)

    def hang_up(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        self.master = -1

    def close(self):
        if self.master >= 0:
            self.hang_up()
        os.close(self.slave)


@pytest.fixture
def fake():
    panel = FakePanel()
    yield panel
    panel.close()


@pytest.fixture
def panel(fake):
    import ostrel
    with ostrel.Panel(fake.path, query_timeout=2.0) as p:
        yield p


def panel_sim_path():
    path = os.environ.get("OSTREL_PANEL_SIM")
    if not path or not os.path.exists(path):
        pytest.skip("OSTREL_PANEL_SIM does not name panel_sim")
    return path


@pytest.fixture
def sim(tmp_path):
    """Starts panel_sim --serve on a pty with a script; yields (device path, process)."""
    started = []

    def start(script, *args):
        script_file = tmp_path / f"sim{len(started)}.script"
        script_file.write_text(script)
        link = tmp_path / f"panel{len(started)}"
        process = subprocess.Popen([panel_sim_path(), "--serve", "--link", str(link), "-s",
                                    str(script_file), *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        started.append(process)
        deadline = time.monotonic() + 10
        while not link.exists():
            assert process.poll() is None, process.stdout.read().decode()
            assert time.monotonic() < deadline, "panel_sim made no device"
            time.sleep(0.01)
        return str(link), process

    yield start
    for process in started:
        if process.poll() is None:
            process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
        process.stdout.close()
