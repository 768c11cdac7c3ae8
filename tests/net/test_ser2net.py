"""The demos over socket:// and rfc2217:// through Debian's ser2net, which the tests start on
free loopback ports in front of the simulated panel's pty (or a pty of their own): the golden
transcripts, the speed reaching the pty, 0xFF bytes both ways, ser2net stopped and back, no
server, a server that never speaks Telnet, and "Port already in use".

Environment: OSTREL_BIN (the folder of ostrel, ostrel_tempctl and panel_sim), OSTREL_E2E (the
golden transcripts' folder); for the Windows build under Wine, OSTREL_WINDOWS_BIN (the folder of
ostrel.exe) and OSTREL_WINE_RUN (tools/wine_com1_run)."""

import os
import pty
import queue
import re
import select
import signal
import socket
import subprocess
import termios
import threading
import time
import tty

import pytest

BIN = os.environ.get("OSTREL_BIN", "build/bin")
E2E = os.environ.get("OSTREL_E2E", "tests/e2e")
OSTREL = os.path.join(BIN, "ostrel")
TEMPCTL = os.path.join(BIN, "ostrel_tempctl")
SIM = os.path.join(BIN, "panel_sim")
GREETING = b'e1.text="Test get started, please click button"\r'
WINDOWS_BIN = os.environ.get("OSTREL_WINDOWS_BIN", "")
WINE_RUN = os.environ.get("OSTREL_WINE_RUN", "")
# Wine starts slowly: panel_sim's wait limits cover its start.
WINE_SIM_ARGS = ["--timeout", "60000", "--open-timeout", "60000"]


def windows_demo(name):
    """The Windows build's demo under Wine, COM1 mapped to nothing: it is given a URL."""
    if not (WINDOWS_BIN and WINE_RUN):
        pytest.skip("no Windows build given (OSTREL_WINDOWS_BIN, OSTREL_WINE_RUN)")
    return [WINE_RUN, "/dev/null", os.path.join(WINDOWS_BIN, name + ".exe")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    wanted = ":%04X" % port
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(wanted) and fields[3] == "0A":
                return True
    return False


class Ser2net:
    """ser2net with a raw tcp accepter and a telnet(rfc2217) one for device, in the foreground."""

    def __init__(self, folder, device):
        self.raw_port, self.telnet_port = free_port(), free_port()
        self.config = os.path.join(folder, "ser2net.yaml")
        self.log = os.path.join(folder, "ser2net.log")
        with open(self.config, "w") as f:
            f.write(
                "%%YAML 1.1\n---\n"
                "connection: &raw\n  accepter: tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,115200n81,local\n"
                "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,115200n81,local\n"
                % (self.raw_port, device, self.telnet_port, device))
        self.process = None
        self.start()

    def url(self, kind):
        return "%s://127.0.0.1:%d" % (kind, self.raw_port if kind == "socket" else self.telnet_port)

    def start(self):
        self.stop()
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(["ser2net", "-n", "-c", self.config],
                                            stdout=log, stderr=log)
        end = time.monotonic() + 10
        while not (listening(self.raw_port) and listening(self.telnet_port)):
            assert self.process.poll() is None, open(self.log).read()
            assert time.monotonic() < end, "ser2net did not listen within 10 s"
            time.sleep(0.02)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process = None


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


@pytest.fixture
def server(folder):
    s = Ser2net(folder, os.path.join(folder, "panel"))
    yield s
    s.stop()


def run_sim(folder, args, host, timeout=240):
    """panel_sim on the pty linked as FOLDER/panel, its host given the URL rather than the pty."""
    command = [SIM, "--strict", "--link", os.path.join(folder, "panel"), "--no-device"] + args
    # Two passes through ser2net under load: expectations wait longer than over a pty.
    command += WINE_SIM_ARGS if host[0] == WINE_RUN else ["--timeout", "10000"]
    done = subprocess.run(command + ["--"] + host, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(errors="replace")


# Two things of ser2net's own, now and then under load: it keeps the connection after its pty
# has gone, so the host never hears of the loss at the tour's end; or it carries a burst that
# came in one write in two pieces, so the clicks behind b3 arrive after its query went out. A
# run whose one fault is one of these is tried once more.
SER2NET_TIMING = ("expected the host to exit with status 1 within",
                  'got "<-a1.value?"')


def run_tour(folder, args, host):
    status, out = run_sim(folder, args, host)
    if status != 0 and out.count("FAILED:") == 2 and any(t in out for t in SER2NET_TIMING):
        print("ser2net's timing, not the host's: the run is tried again\n" + out)
        status, out = run_sim(folder, args, host)
    return status, out


KINDS = ["socket", "rfc2217"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("demo,script,console", [
    (OSTREL, "ostrel_tour.script", "ostrel_tour.console"),
    (TEMPCTL, "tempctl.script", "tempctl.console"),
])
def test_golden_transcripts(server, folder, kind, demo, script, console):
    status, out = run_tour(folder, ["-s", os.path.join(E2E, script),
                                   "--expect-console", os.path.join(E2E, console)],
                          [demo, server.url(kind)])
    assert status == 0, out


@pytest.mark.parametrize("kind", KINDS)
def test_windows_demo_over_the_network(server, folder, kind):
    status, out = run_tour(folder, ["-s", os.path.join(E2E, "ostrel_tour.script"),
                                   "--expect-console", os.path.join(E2E, "ostrel_tour.console")],
                          windows_demo("ostrel") + [server.url(kind)])
    assert status == 0, out


def test_the_speed_reaches_the_pty(server, folder):
    # A pty of the test's own, so its speed can be read when the host has set it.
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), os.path.join(folder, "panel"))
    host = subprocess.Popen([OSTREL, "--baud", "9600", server.url("rfc2217")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        assert GREETING in read_for(master, 20, GREETING)
        attributes = termios.tcgetattr(slave)
        assert (attributes[4], attributes[5]) == (termios.B9600, termios.B9600)
    finally:
        host.terminate()
        out = host.communicate(timeout=10)[0].decode(errors="replace")
        os.close(master)
        os.close(slave)
    assert "Warning" not in out, out


def read_for(fd, seconds, until=None):
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end and (until is None or until not in got):
        if select.select([fd], [], [], 0.05)[0]:
            got += os.read(fd, 1024)
    return got


@pytest.mark.parametrize("kind", KINDS)
def test_what_came_before_the_open_is_no_answer(server, folder, kind):
    # A click left in the pty before the host connects is stale: purged over RFC 2217, dropped
    # as what ser2net had buffered over raw TCP. A click after the greeting is answered.
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), os.path.join(folder, "panel"))
    os.write(master, b"E+b1.clicked=1\r\n")
    host = subprocess.Popen([OSTREL, server.url(kind)], stdout=subprocess.PIPE)
    try:
        got = read_for(master, 20, GREETING)
        assert GREETING in got
        got += read_for(master, 0.5)
        assert b"button1" not in got, got
        os.write(master, b"E+b2.clicked=1\r\n")
        got = read_for(master, 10, b"a1.value=2.gif\r")
        assert got == b'e1.text="button2 clicked"\ra1.value=2.gif\r', got
    finally:
        host.terminate()
        host.communicate(timeout=10)
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("kind", KINDS)
def test_ff_bytes_cross_both_ways(server, folder, kind):
    # The panel's reply to the b3 query carries 0xFF bytes; the demo sets it back on e1.
    script = os.path.join(folder, "ff.script")
    with open(script, "w") as f:
        f.write('expect e1.text="Test get started, please click button"\n'
                "set a1.value=\\xffa\\xff\\xffb\\xff\n"
                "click b3\nexpect a1.value?\nexpect e1.text=\\xffa\\xff\\xffb\\xff\n")
    status, out = run_sim(folder, ["-s", script], [OSTREL, server.url(kind)])
    assert status == 0, out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("kind,platform", [("socket", "native"), ("rfc2217", "native"),
                                           ("rfc2217", "windows")])
def test_ser2net_stopped_and_back(server, folder, kind, platform):
    host = [OSTREL] if platform == "native" else windows_demo("ostrel")
    script = os.path.join(folder, "reconnect.script")
    console = os.path.join(folder, "reconnect.console")
    with open(script, "w") as f:
        f.write('expect e1.text="Test get started, please click button"\n'
                "click plus\nexpect p.value=0\ntimeout 30000\n"
                "await-console Waiting for serial port {*}...\n"
                'expect e1.text="Test get started, please click button"\n'
                "click plus\nexpect p.value=1\n")
    with open(console, "w") as f:
        f.write('Ostrel get started!\n<-e1.text="Test get started, please click button"\n'
                "->E+plus.clicked=1\n<-p.value=0\n"
                "Error: serial port lost: connection closed by the server\n"
                "Waiting for serial port %s...\nSerial port %s reopened\n"
                '<-e1.text="Test get started, please click button"\n'
                "->E+plus.clicked=1\n<-p.value=1\n" % (server.url(kind), server.url(kind)))
    sim = subprocess.Popen(
        [SIM, "--strict", "--link", os.path.join(folder, "panel"), "--no-device", "-s", script,
         "--expect-console", console] + (WINE_SIM_ARGS if platform == "windows" else []) +
        ["--"] + host + ["--reconnect", server.url(kind)],
        stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in sim.stdout], daemon=True).start()
    shown = []
    host_pid = None
    idle_cpu = None
    try:
        end = time.monotonic() + 180
        while sim.poll() is None or not lines.empty():
            assert time.monotonic() < end, "".join(shown)
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            shown.append(line)
            started = re.search(r"\(pid (\d+)\)", line)
            if started and host_pid is None:
                host_pid = int(started.group(1))
            if "[host stdout   ] <-p.value=0" in line:
                server.stop()
            if "[host stdout   ] Waiting for serial port" in line and idle_cpu is None:
                # Redialling every 500 ms while ser2net is away costs next to no processor time
                # (measured on the native host; under Wine the pid is the launcher's).
                before = cpu_seconds(host_pid)
                time.sleep(2)
                idle_cpu = cpu_seconds(host_pid) - before if platform == "native" else 0
                server.start()
    finally:
        if sim.poll() is None:
            sim.kill()
        sim.wait()
    assert sim.returncode == 0, "".join(shown)
    assert idle_cpu is not None and idle_cpu < 0.5, idle_cpu


@pytest.mark.parametrize("kind", KINDS)
def test_no_server_is_a_clear_error_within_the_bound(kind):
    url = "%s://127.0.0.1:%d" % (kind, free_port())
    begun = time.monotonic()
    done = subprocess.run([OSTREL, url], capture_output=True, timeout=60)
    assert time.monotonic() - begun < 3
    assert done.returncode == 1
    assert done.stdout.decode().splitlines()[1] == \
        "Error: cannot open serial port %s: Connection refused" % url


def test_a_server_that_never_speaks_telnet_meets_the_bound():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        url = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
        begun = time.monotonic()
        host = subprocess.Popen([OSTREL, url], stdout=subprocess.PIPE)
        client, _ = listener.accept()
        out = host.communicate(timeout=30)[0].decode()
        spent = time.monotonic() - begun
        client.close()
    assert host.returncode == 1
    assert "Error: cannot open serial port %s: no answer to the Telnet negotiation" % url in out
    assert 0.9 <= spent < 10


@pytest.mark.parametrize("kind", KINDS)
def test_port_already_in_use(server, folder, kind):
    master, slave = pty.openpty()
    os.symlink(os.ttyname(slave), os.path.join(folder, "panel"))
    port = server.raw_port if kind == "socket" else server.telnet_port
    with socket.create_connection(("127.0.0.1", port)):
        time.sleep(0.3)
        done = subprocess.run([OSTREL, server.url(kind)], capture_output=True, timeout=60)
    os.close(master)
    os.close(slave)
    assert done.returncode == 1
    assert done.stdout.decode().splitlines()[1] == \
        "Error: cannot open serial port %s: Port already in use" % server.url(kind)


@pytest.mark.parametrize("name,part", [
    ("socket://127.0.0.1", "missing :PORT"),
    ("rfc2217://[::1]:0", "bad port (a number from 1 to 65535)"),
    ("rfc2217://a/b:7", "bad host (letters, digits, - . _, or [IPv6])"),
    ("serial://x:1", "unknown kind of link (socket:// or rfc2217://)"),
])
def test_a_malformed_name_is_a_usage_error_naming_the_part(name, part):
    done = subprocess.run([TEMPCTL, name], capture_output=True, timeout=30)
    assert done.returncode == 2
    assert done.stderr.decode().splitlines()[0] == \
        'ostrel_tempctl: bad device: %s in "%s"' % (part, name)
