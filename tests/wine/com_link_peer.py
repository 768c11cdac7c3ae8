#!/usr/bin/env python3
"""The far end of COM1 for the Windows link test program under Wine.

Usage: com_link_peer.py WINE_COM1_RUN TEST_COM_WIN32_EXE SCENARIO

Opens a pty, runs the program through WINE_COM1_RUN with COM1 on the pty's slave, sends it
steps with their expected outcomes on standard input and checks its answers, its console
lines and the bytes on the wire at the master. Exits 0 when every check passed.
"""

import array
import fcntl
import os
import queue
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

STEP_TIMEOUT = 20.0  # seconds for one step's answer
LOSS_NOTICE = 1.5  # seconds from a hang-up to the loss message (the link checks every 0.5 s)
START_TIMEOUT = 300.0  # the first answer waits for Wine to start (and make its prefix once)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Peer:
    def __init__(self, runner, program, ports=(), via_link=False):
        self.wire = bytearray()
        self.wire_lock = threading.Condition()
        self.draining = threading.Event()
        self.draining.set()
        self.answered = False
        self.last_line_at = None
        self.link_dir = tempfile.mkdtemp(prefix="ostrel-com1.") if via_link else None
        self._new_pty()
        # With via_link, COM1 is a symbolic link that new_device() moves to a new pty.
        self.path = os.path.join(self.link_dir, "port") if via_link else self.pty_path
        if via_link:
            os.symlink(self.pty_path, self.path)
        env = dict(os.environ)
        extra = " ".join("%s=%s" % (name, self.path) for name in ports)
        if extra:
            env["OSTREL_WINE_PORTS"] = extra
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [runner, self.path, program],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read_console, daemon=True).start()

    def _new_pty(self):
        self.master, self.slave = os.openpty()
        # A raw line without software flow control, as a serial port would start.
        tty.setraw(self.slave)
        self.pty_path = os.ttyname(self.slave)
        self.hung_up = False
        self.drainer = threading.Thread(target=self._drain_master, daemon=True)
        self.drainer.start()

    def new_device(self):
        """After a hang-up: a new pty, and COM1's link moved to it."""
        os.close(self.slave)
        self._new_pty()
        next_path = os.path.join(self.link_dir, "next")
        os.symlink(self.pty_path, next_path)
        os.rename(next_path, self.path)

    def _drain_master(self):
        # Polls, so that a hang-up can stop it: a blocked read would keep the master open.
        while not self.hung_up:
            if not self.draining.is_set() or not select.select([self.master], [], [], 0.05)[0]:
                time.sleep(0.01)
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.wire_lock:
                self.wire.extend(data)
                self.wire_lock.notify_all()

    def _read_console(self):
        for raw in self.process.stdout:
            # The console of a Windows program ends its lines with CR LF.
            self.lines.put((time.monotonic(), raw.decode("latin-1").rstrip("\r\n")))
        self.lines.put(None)

    def line(self):
        timeout = STEP_TIMEOUT if self.answered else START_TIMEOUT
        self.answered = True
        try:
            entry = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("no console line within %.0f s" % timeout)
        text = None
        if entry is not None:
            self.last_line_at, text = entry
        check(text is not None, "the program ended early (exit status %s)" % self.process.poll())
        print("   exe: " + text)
        return text

    def send(self, step):
        print("  step: " + (step if len(step) < 120 else step[:117] + "..."))
        self.process.stdin.write((step + "\n").encode())
        self.process.stdin.flush()

    def step(self, step, console=()):
        """Sends one step; expects the given console lines first, then its "ok" answer."""
        self.send(step)
        return self.answer(console)

    def answer(self, console=()):
        for expected in console:
            text = self.line()
            if expected.endswith("*"):
                check(
                    text.startswith(expected[:-1]) and len(text) > len(expected),
                    "expected a line %r..., got %r" % (expected[:-1], text),
                )
            else:
                check(text == expected, "expected the line %r, got %r" % (expected, text))
        self.console_at = self.last_line_at
        text = self.line()
        check(text.startswith("ok "), "step failed: %r" % text)
        return text

    def wire_take(self, count, timeout=5.0):
        """The next count bytes from the wire; fails when fewer or more come."""
        deadline = time.monotonic() + timeout
        with self.wire_lock:
            while len(self.wire) < count and time.monotonic() < deadline:
                self.wire_lock.wait(deadline - time.monotonic())
            time.sleep(0.05)
            data = bytes(self.wire)
            del self.wire[:]
        check(len(data) == count, "expected %d bytes on the wire, got %d" % (count, len(data)))
        return data

    def wire_rest(self):
        """Whatever the wire brings within a moment."""
        time.sleep(0.3)
        with self.wire_lock:
            data = bytes(self.wire)
            del self.wire[:]
        return data

    def wire_quiet(self):
        time.sleep(0.2)
        with self.wire_lock:
            check(not self.wire, "unexpected bytes on the wire: %r" % bytes(self.wire[:64]))

    def send_wire(self, data):
        os.write(self.master, data)

    def queued(self):
        """Bytes waiting in the slave's receive queue (the driver queue of COM1)."""
        count = array.array("i", [0])
        fcntl.ioctl(self.slave, termios.FIONREAD, count)
        return count[0]

    def wait_queued(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.queued() != count and time.monotonic() < deadline:
            time.sleep(0.01)
        check(self.queued() == count, "expected %d bytes queued, found %d" % (count, self.queued()))

    def hang_up(self):
        """Closes the master, as when the adapter is pulled; the time it was closed."""
        self.hung_up = True
        self.drainer.join()
        os.close(self.master)
        return time.monotonic()

    def finish(self):
        self.process.stdin.write(b"quit\n")
        self.process.stdin.flush()
        self.process.stdin.close()
        rest = []
        while True:
            entry = self.lines.get(timeout=STEP_TIMEOUT)
            if entry is None:
                break
            rest.append(entry[1])
        status = self.process.wait(timeout=STEP_TIMEOUT)
        check(not rest, "unexpected console lines at the end: %r" % rest)
        check(status == 0, "the program exited with status %d" % status)
        print("  (the run took %.2f s)" % (time.monotonic() - self.started))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        if self.link_dir:
            shutil.rmtree(self.link_dir, ignore_errors=True)


def hexes(data):
    return data.hex() if data else "-"


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


def scenario_link(runner, program):
    """Open, line settings, bytes both ways, max_bytes, timed reads, close, reopen."""
    peer = Peer(runner, program, ports=("COM12",))
    try:
        # Bytes that wait before the open are purged by it.
        peer.send_wire(b"stale bytes")
        peer.wait_queued(11)
        t0 = time.monotonic()
        peer.step("open")
        print("  (Wine start and open took %.2f s)" % (time.monotonic() - t0))
        check(peer.queued() == 0, "the open left %d stale bytes queued" % peer.queued())
        peer.step("read_timeout 64 200 - 150 2000")

        # 115200 8N1, receiver on, no hardware flow control, XON/XOFF as before (off).
        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(peer.slave)
        check(ospeed == termios.B115200 and ispeed in (0, termios.B115200), "speed not 115200")
        check(cflag & termios.CSIZE == termios.CS8, "not 8 data bits")
        check(not cflag & (termios.PARENB | termios.CSTOPB), "parity or 2 stop bits")
        check(not cflag & termios.CRTSCTS, "hardware flow control on")
        check(cflag & termios.CREAD and cflag & termios.CLOCAL, "receiver off or modem control on")
        check(not iflag & (termios.IXON | termios.IXOFF), "XON/XOFF turned on")
        check(not lflag & (termios.ICANON | termios.ECHO), "line discipline not raw")

        # Every byte value goes out unchanged, in one write.
        every = bytes(range(256))
        peer.step("write " + every.hex())
        check(peer.wire_take(256) == every, "written bytes arrived changed")
        pattern = bytes(i % 251 for i in range(3000))
        peer.step("write_pattern 3000 1 0 1500")
        check(peer.wire_take(3000) == pattern, "a 3000-byte write arrived changed")

        # A read blocks until bytes come, waking only once per slice while it waits.
        peer.step("cpu_mark")
        peer.send("read 64 %s 5000 10000" % hexes(b"hello"))
        time.sleep(5.5)
        peer.send_wire(b"hello")
        peer.answer()
        peer.step("cpu_since 50")

        # 100 bytes waiting and a limit of 64: 64, then the other 36 at once.
        hundred = bytes((7 * i + 1) % 256 for i in range(100))
        peer.send_wire(hundred)
        peer.wait_queued(100)
        peer.step("read 64 %s 0 1000" % hexes(hundred[:64]))
        check(peer.queued() == 36, "expected 36 bytes left queued, found %d" % peer.queued())
        peer.step("read 0 - 0 100")
        peer.step("read_timeout 0 1000 - 0 100")
        peer.step("read 64 %s 0 1000" % hexes(hundred[64:]))

        # A timed read returns nothing after about its time, or bytes as soon as they come.
        peer.step("read_timeout 64 500 - 450 2500")
        peer.send("read_timeout 64 3000 %s 150 2000" % hexes(b"\r\nE+b1"))
        time.sleep(0.3)
        peer.send_wire(b"\r\nE+b1")
        peer.answer()
        peer.send_wire(b"queued")
        peer.wait_queued(6)
        peer.step("read_timeout 4 3000 %s 0 1000" % hexes(b"queu"))
        peer.step("read_timeout 64 0 %s 0 1000" % hexes(b"ed"))

        # A write that cannot finish within the write time-out reports failure.
        peer.draining.clear()
        time.sleep(0.1)
        peer.step("write_pattern 1000000 0 800 5000")
        peer.draining.set()
        sent = peer.wire_rest()
        print("  (%d bytes of the stalled write went out)" % len(sent))
        check(len(sent) < 1000000 and sent == bytes(i % 251 for i in range(len(sent))),
              "the stalled write sent wrong bytes")

        # What was reported as written reaches a peer that reads only after the port is let
        # go: more than the far end's read buffer holds, so some still waits in the kernel.
        long_line = bytes(i % 251 for i in range(6000))
        for release in ("open", "close"):
            peer.draining.clear()
            time.sleep(0.1)
            peer.step("write_pattern 6000 1 0 1500")
            peer.step(release)
            time.sleep(0.2)
            peer.draining.set()
            check(peer.wire_take(6000) == long_line, "the %s lost written bytes" % release)
        peer.step("open")

        # Close discards what is still queued; a closed link neither reads nor writes.
        peer.send_wire(b"left over")
        peer.wait_queued(9)
        peer.step("close")
        check(peer.queued() == 0, "close left %d bytes queued" % peer.queued())
        peer.step("read 64 - 0 100")
        peer.step("read_timeout 64 1000 - 0 100")
        peer.step("write_pattern 5 0 0 100")
        peer.step("close")
        peer.wire_quiet()

        # XON/XOFF that the port had (left by a driver or an earlier program) are turned off:
        # 0x11 and 0x13 from the device are data, and a 0x13 stops no output. The XON and
        # XOFF characters are set all the same (some drivers refuse a state whose two are
        # equal), whatever the port had.
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(peer.slave)
        cc[termios.VSTART] = cc[termios.VSTOP] = b"\0"
        termios.tcsetattr(peer.slave, termios.TCSANOW,
                          [iflag | termios.IXON | termios.IXOFF, oflag, cflag, lflag, ispeed, ospeed, cc])
        peer.step("open COM1")
        iflag, cc = termios.tcgetattr(peer.slave)[0], termios.tcgetattr(peer.slave)[6]
        check(not iflag & (termios.IXON | termios.IXOFF), "XON/XOFF of the port were kept")
        check(cc[termios.VSTART] == b"\x11" and cc[termios.VSTOP] == b"\x13",
              "XON and XOFF characters %r and %r, not 0x11 and 0x13"
              % (cc[termios.VSTART], cc[termios.VSTOP]))
        peer.send_wire(b"A\x11B\x13C")
        peer.wait_queued(5)
        peer.step("read 64 %s 0 1000" % hexes(b"A\x11B\x13C"))
        peer.step("write " + hexes(b"after\r"))
        check(peer.wire_take(6) == b"after\r", "no output after a 0x13 from the device")
        peer.step("close")
        tty.setraw(peer.slave)

        # Software flow control when chosen: an XOFF from the device pauses the output and an
        # XON lets it go on.
        peer.step("xonxoff 1")
        peer.step("open")
        iflag = termios.tcgetattr(peer.slave)[0]
        check(iflag & termios.IXON and iflag & termios.IXOFF, "XON/XOFF not turned on")
        peer.send_wire(b"\x13")
        time.sleep(0.2)
        peer.step("write_pattern 5 0 800 3000")
        check(peer.wire_rest() == b"", "bytes went out after an XOFF")
        peer.send_wire(b"\x11")
        time.sleep(0.2)
        peer.step("write " + hexes(b"go\r"))
        check(peer.wire_take(3) == b"go\r", "no output after an XON")
        peer.step("close")
        peer.step("xonxoff 0")

        # A chosen speed applies to later opens; a speed of 0 is refused.
        peer.step("baud 9600")
        peer.step("open")
        ispeed, ospeed = termios.tcgetattr(peer.slave)[4:6]
        check(ospeed == termios.B9600 and ispeed in (0, termios.B9600), "speed not 9600")
        peer.step("close")
        peer.step("baud 0")
        peer.step("open_fails COM1", ["Error: cannot open serial port COM1: unsupported speed 0"])
        # Wine runs a rate it has no code for at another speed, and says so when asked.
        peer.step("baud 12345")
        peer.step("open_fails COM1",
                  ["Error: cannot open serial port COM1: unsupported speed 12345*"])
        peer.step("baud 115200")

        # A name past COM9 opens through the device namespace.
        peer.step("open COM12")
        peer.step("write " + hexes(b"via COM12\r"))
        check(peer.wire_take(10) == b"via COM12\r", "COM12 wrote wrong bytes")
        peer.send_wire(b"back")
        peer.wait_queued(4)
        peer.step("read 64 %s 0 1000" % hexes(b"back"))
        peer.step("close")
        peer.finish()
    finally:
        peer.stop()


def scenario_missing(runner, program):
    """Ports that do not exist fail to open with the message and leave the link closed."""
    peer = Peer(runner, program)
    try:
        for name in ("COM7", "COM13", "NOSUCHPORT"):
            peer.step("open_fails " + name, ["Error: cannot open serial port %s: *" % name])
        # The port that does exist still opens afterwards.
        peer.step("open")
        peer.step("close")
        peer.finish()
    finally:
        peer.stop()
    peer.wire_quiet()


def scenario_lost(runner, program, read="read 64 - 300 5000"):
    """A device that goes away is reported once; later reads return 0 at once."""
    peer = Peer(runner, program)
    try:
        peer.step("open")
        peer.send(read)
        time.sleep(0.6)
        gone = peer.hang_up()
        peer.answer(["Error: serial port lost: *"])
        noticed = peer.console_at - gone
        print("  (the loss was noticed %.3f s after the hang-up)" % noticed)
        check(noticed < LOSS_NOTICE, "the loss was noticed only after %.2f s" % noticed)
        peer.step("read 64 - 0 100")
        peer.step("read_timeout 64 1000 - 0 100")
        peer.step("write_pattern 5 0 0 100")
        peer.step("close")
        peer.finish()
    finally:
        peer.stop()


def scenario_lost_timed(runner, program):
    """As lost, with the device going away during a timed read with a long time-out."""
    scenario_lost(runner, program, read="read_timeout 64 20000 - 300 5000")


def scenario_reopen(runner, program):
    """A reconnecting program: COM1 goes away and comes back under the same name."""
    peer = Peer(runner, program, via_link=True)
    try:
        peer.step("baud 9600")
        peer.step("open")
        peer.send("read 64 - 300 5000")
        time.sleep(0.6)
        peer.hang_up()
        peer.answer(["Error: serial port lost: *"])
        # While the device is gone every try fails without a word.
        peer.step("reopen -1")
        peer.step("reopen -1")
        peer.new_device()
        peer.step("reopen 0")
        ospeed = termios.tcgetattr(peer.slave)[5]
        check(ospeed == termios.B9600, "the reopened port is not at 9600")
        peer.step("write " + hexes(b"t0.txt=1\r"))
        check(peer.wire_take(9) == b"t0.txt=1\r", "the reopened port wrote wrong bytes")
        peer.send_wire(b"E+b1")
        peer.wait_queued(4)
        peer.step("read 64 %s 0 1000" % hexes(b"E+b1"))
        peer.step("close")
        peer.finish()
    finally:
        peer.stop()


SCENARIOS = {
    "link": scenario_link,
    "missing": scenario_missing,
    "lost": scenario_lost,
    "lost_timed": scenario_lost_timed,
    "reopen": scenario_reopen,
}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in SCENARIOS:
        print("usage: %s WINE_COM1_RUN TEST_COM_WIN32_EXE {%s}" % (sys.argv[0], ",".join(SCENARIOS)))
        return 2
    runner, program, name = sys.argv[1:]
    for tool in ("wine", "wineserver"):
        if shutil.which(tool) is None:
            print("FAILED: %s is not installed (Debian packages wine and wine64)" % tool)
            return 1
    if not os.path.isfile(program):
        print("FAILED: %s is missing (build the Windows build first)" % program)
        return 1
    try:
        SCENARIOS[name](runner, program)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed: %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
