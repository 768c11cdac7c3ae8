"""The simulated machines: network namespaces on one Linux bridge, the processes started in
them, the cut-off by nftables and a capture of connection attempts.

Every name starts with "osf" and a tag of the run (its process id in base 36), so two runs
never share a namespace, a link or a bridge, and what a killed run left is found and removed
by the next one."""

import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

PREFIX = "osf"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _b36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    s = ""
    while True:
        n, r = divmod(n, 36)
        s = digits[r] + s
        if n == 0:
            return s


def run(*cmd, check=True, quiet=False):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
    return r.stdout


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def clean_stale():
    """Removes the namespaces and bridges of runs whose process is gone."""
    names = [l.split()[0] for l in run("ip", "netns", "list").splitlines() if l.strip()]
    links = re.findall(r"^\d+: (osf[0-9a-z]+br)[:@]", run("ip", "-o", "link", "show"), re.M)
    dead = set()
    for n in names + links:
        m = re.match(PREFIX + r"([0-9a-z]{1,4})x", n)
        if m and not _pid_alive(int(m.group(1), 36)):
            dead.add(m.group(1))
    for tag in dead:
        net = Net(tag=tag)
        net.spaces = [n for n in names if n.startswith(net.prefix)]
        net.down()
    return sorted(dead)


class Proc:
    """A process started in a namespace, stopped by its id."""

    def __init__(self, name, popen, log):
        self.name, self.p, self.log = name, popen, log

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, wait=3.0):
        if self.p.poll() is not None:
            return self.p.returncode
        try:
            os.kill(self.p.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return self.p.wait(wait)
        except subprocess.TimeoutExpired:
            os.kill(self.p.pid, signal.SIGKILL)
            return self.p.wait(5)

    def kill9(self):
        return self.stop(signal.SIGKILL)

    def cpu_seconds(self):
        """CPU time of all the process's threads (not its children), from schedstat."""
        total = 0
        try:
            for t in os.listdir("/proc/%d/task" % self.p.pid):
                with open("/proc/%d/task/%s/schedstat" % (self.p.pid, t)) as f:
                    total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            return None
        return total / 1e9


class Net:
    """One Linux bridge and the namespaces on it, each with one address."""

    def __init__(self, tag=None, workdir=None):
        self.tag = tag or _b36(os.getpid())
        self.prefix = PREFIX + self.tag + "x"        # the "x" ends the tag
        self.bridge = self.prefix + "br"
        self.spaces = []
        self.procs = []
        self.addr = {}
        self.workdir = workdir
        self._lock = threading.Lock()

    def up(self):
        run("ip", "link", "add", self.bridge, "type", "bridge")
        run("ip", "link", "set", self.bridge, "up")

    def ns(self, short):
        return self.prefix + short

    def add(self, short, address, hostname=None):
        """A namespace with a veth on the bridge holding ADDRESS/24, and loopback up."""
        name = self.ns(short)
        k = len(self.spaces)
        outer, inner = "%sv%d" % (self.prefix, k), "%sp%d" % (self.prefix, k)
        run("ip", "netns", "add", name)
        self.spaces.append(name)
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
        run("ip", "link", "set", outer, "master", self.bridge, "up")
        run("ip", "link", "set", inner, "netns", name)
        run("ip", "-n", name, "link", "set", inner, "name", "eth0")
        run("ip", "-n", name, "addr", "add", address + "/24", "dev", "eth0")
        run("ip", "-n", name, "link", "set", "eth0", "up")
        run("ip", "-n", name, "link", "set", "lo", "up")
        self.addr[short] = address
        return name

    def veth(self, short):
        """The bridge-side end of a namespace's veth."""
        return "%sv%d" % (self.prefix, self.spaces.index(self.ns(short)))

    def start(self, short, argv, log, hostname=None, env=None, stdin=None):
        """Starts ARGV in the namespace (with a host name of its own in a UTS namespace when
        HOSTNAME is given); the process keeps the id it was started with."""
        cmd = ["ip", "netns", "exec", self.ns(short)]
        if hostname:
            cmd += ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname]
        cmd += list(argv)
        out = open(log, "ab")
        p = subprocess.Popen(cmd, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)
        out.close()
        proc = Proc(short + ":" + os.path.basename(argv[0]), p, log)
        with self._lock:
            self.procs.append(proc)
        return proc

    def exec(self, short, *argv, check=True):
        return run("ip", "netns", "exec", self.ns(short), *argv, check=check)

    def cut(self, short):
        """Drops every packet of the namespace but its loopback's."""
        rules = ("table inet osfcut {\n chain in { type filter hook input priority -300; policy drop;"
                 " iif lo accept; }\n chain out { type filter hook output priority -300; policy drop;"
                 " oif lo accept; }\n}\n")
        p = subprocess.run(["ip", "netns", "exec", self.ns(short), "nft", "-f", "-"], input=rules,
                           text=True, capture_output=True)
        if p.returncode:
            raise RuntimeError("nft: " + p.stderr.strip())

    def uncut(self, short):
        self.exec(short, "nft", "delete", "table", "inet", "osfcut")

    def enter(self, short):
        """Moves the calling thread into the namespace (its new sockets are made there)."""
        fd = os.open("/run/netns/" + self.ns(short), os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + short)
        finally:
            os.close(fd)

    def down(self):
        """Stops every process started and every one left in the namespaces, then removes the
        namespaces (their veths and nft tables go with them) and the bridge."""
        with self._lock:
            procs = list(self.procs)
        for p in procs:
            if p.alive():
                try:
                    os.kill(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 3
        for p in procs:
            try:
                p.p.wait(max(0.05, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for p in procs:
            if p.alive():
                p.stop(signal.SIGKILL)
        for name in self.spaces:
            for pid in run("ip", "netns", "pids", name, check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        # the veths first: a namespace's end goes with it only some time after its deletion
        for k in range(len(self.spaces)):
            run("ip", "link", "del", "%sv%d" % (self.prefix, k), check=False)
        for name in self.spaces:
            for _ in range(50):
                if not run("ip", "netns", "pids", name, check=False).split():
                    break
                time.sleep(0.1)
            run("ip", "netns", "del", name, check=False)
        self.spaces = []
        run("ip", "link", "del", self.bridge, check=False)


class SynCapture:
    """Counts TCP connection attempts (SYN without ACK) to PORT that leave the given veths,
    with their times, from an AF_PACKET socket in the root namespace."""

    def __init__(self, veths, port):
        self.veths = set(veths)
        self.port = port
        self.times = []
        self._stop = threading.Event()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # classic BPF: IPv4, TCP, not a fragment, flags SYN without ACK, else drop (the
        # drops jump to the "ret 0" at index 10)
        prog = [
            (0x28, 0, 0, 12), (0x15, 0, 8, 0x0800),
            (0x30, 0, 0, 23), (0x15, 0, 6, 6),
            (0x28, 0, 0, 20), (0x45, 4, 0, 0x1FFF),
            (0xB1, 0, 0, 14), (0x50, 0, 0, 27),
            (0x54, 0, 0, 0x12), (0x15, 1, 0, 0x02),
            (0x06, 0, 0, 0), (0x06, 0, 0, 0xFFFF),
        ]
        raw = b"".join(struct.pack("HBBI", *i) for i in prog)
        buf = ctypes.create_string_buffer(raw)
        fprog = struct.pack("HL", len(prog), ctypes.addressof(buf))
        self._keep = buf
        self.sock.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self.sock.recvfrom(128)
            except socket.timeout:
                continue
            except OSError:
                return
            t = time.monotonic()
            if addr[0] not in self.veths or addr[2] == socket.PACKET_OUTGOING:
                continue
            ihl = (data[14] & 0x0F) * 4
            dport = struct.unpack_from("!H", data, 14 + ihl + 2)[0]
            if dport == self.port:
                src = socket.inet_ntoa(data[26:30])
                self.times.append((t, src))

    def stop(self):
        self._stop.set()
        self.thread.join(1)
        self.sock.close()


class AckCapture:
    """Records the MQTT packets the machines' bridges exchange with the broker on PORT over a
    short window: which event the bridge published under which packet id, and which packet ids
    the broker acknowledged, so a lost event can be told apart as taken by the broker or not."""

    def __init__(self, veths, port):
        self.veths = set(veths)
        self.port = port
        self.segments = []              # (time, src, sport, dst, dport, payload)
        self._stop = threading.Event()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # classic BPF: IPv4 TCP only (the rest is sorted out here)
        prog = [(0x28, 0, 0, 12), (0x15, 0, 3, 0x0800), (0x30, 0, 0, 23), (0x15, 0, 1, 6),
                (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
        raw = b"".join(struct.pack("HBBI", *i) for i in prog)
        buf = ctypes.create_string_buffer(raw)
        self._keep = buf
        self.sock.setsockopt(socket.SOL_SOCKET, 26, struct.pack("HL", len(prog),
                                                                 ctypes.addressof(buf)))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if addr[0] not in self.veths:
                continue
            ihl = (data[14] & 0x0F) * 4
            tcp = 14 + ihl
            sport, dport = struct.unpack_from("!HH", data, tcp)
            if self.port not in (sport, dport):
                continue
            total = struct.unpack_from("!H", data, 16)[0]
            off = tcp + (data[tcp + 12] >> 4) * 4
            payload = data[off:14 + total]
            if payload:
                self.segments.append((time.monotonic(), addr[0], addr[2],
                                      socket.inet_ntoa(data[26:30]), sport,
                                      socket.inet_ntoa(data[30:34]), dport, payload))

    def stop(self):
        self._stop.set()
        self.thread.join(1)
        self.sock.close()

    def analyse(self, v5):
        """{(bridge address, topic, payload): acknowledged?} for the events published."""
        published = {}      # (addr, sport) -> {mid: (topic, payload)}
        acked = {}          # (addr, dport) -> set of mids
        seen = set()
        for t, ifname, ptype, src, sport, dst, dport, payload in self.segments:
            # each segment is on two veths (the bridge's and the broker's): take it once
            key = (src, sport, dst, dport, payload)
            if key in seen:
                continue
            seen.add(key)
            to_broker = dport == self.port
            conn = (src, sport) if to_broker else (dst, dport)
            for ptype_, body in _mqtt_packets(payload):
                if to_broker and ptype_ >> 4 == 3 and (ptype_ >> 1) & 3 == 1:
                    tl = struct.unpack_from("!H", body, 0)[0]
                    topic = body[2:2 + tl].decode(errors="replace")
                    mid = struct.unpack_from("!H", body, 2 + tl)[0]
                    rest = body[4 + tl:]
                    if v5:
                        n, used = _varint(rest, 0)
                        rest = rest[used + n:]
                    published.setdefault(conn, {})[mid] = (topic, bytes(rest))
                elif not to_broker and ptype_ >> 4 == 4 and len(body) >= 2:
                    acked.setdefault(conn, set()).add(struct.unpack_from("!H", body, 0)[0])
        out = {}
        for conn, mids in published.items():
            for mid, (topic, payload) in mids.items():
                out[(conn[0], topic, payload)] = out.get((conn[0], topic, payload), False) or \
                    mid in acked.get(conn, set())
        return out


def _varint(b, i):
    n = shift = 0
    used = 0
    while i + used < len(b):
        c = b[i + used]
        used += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            break
    return n, used


def _mqtt_packets(data):
    """The whole MQTT packets of a segment that starts on a packet's start."""
    i = 0
    while i + 2 <= len(data):
        first = data[i]
        n, used = _varint(data, i + 1)
        start = i + 1 + used
        if start + n > len(data):
            return
        yield first, data[start:start + n]
        i = start + n
