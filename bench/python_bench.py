"""The Python host through ostrel beside the same host on pyserial, over pty pairs: the click
round trip (a click of b1 until both of the demo's sets came back) and a burst of events into
a Python loop. The bench plays the panel on the master end; the hosts are processes of their
own. Exits 1 when a burst lost an event.

usage: python_bench.py [--rounds N] [--events N] [--bursts N]
"""

import argparse
import os
import pty
import select
import subprocess
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))


class Host:
    def __init__(self, *args, demo=None):
        """A host program on a new pty pair: python_host.py with args, or the C demo."""
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.partial = b""
        os.set_blocking(self.master, False)
        if demo:  # the C widget demo: ready once its greeting came
            self.process = subprocess.Popen([demo, os.ttyname(self.slave)],
                                            stdout=subprocess.DEVNULL)
            self.lines(1)
            return
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "python_host.py"), args[0], args[1],
             os.ttyname(self.slave), *args[2:]], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready", "the host did not start"

    def lines(self, n, timeout=5.0):
        """Reads until n CR-ended host lines came, spinning on the master (never sleeping) so
        that the panel's side adds no wake-up of its own to the time."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            while b"\r" in self.partial and len(got) < n:
                line, self.partial = self.partial.split(b"\r", 1)
                got.append(line)
            if len(got) == n:
                return got
            try:
                self.partial += os.read(self.master, 4096)
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the host sent {got} of {n} lines") from None

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.master, view)
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)
                continue
            view = view[written:]

    def end(self):
        os.close(self.master)
        os.close(self.slave)
        try:
            return (self.process.communicate(timeout=30)[0] or "")
        finally:
            if self.process.poll() is None:
                self.process.kill()


def click_round(host):
    started = time.perf_counter()
    host.send(b"E+b1.clicked=1\r\n")
    host.lines(2)
    return time.perf_counter() - started


def round_trips(hosts, rounds, blocks=10):
    """Each host's round trips, the hosts taking turns a block of rounds at a time, so that a
    change in the machine's load falls on all of them alike."""
    times = {name: [] for name in hosts}
    for host in hosts.values():
        for _ in range(50):  # the first rounds warm up
            click_round(host)
    for _ in range(blocks):
        for name, host in hosts.items():
            times[name] += [click_round(host) for _ in range(rounds // blocks)]
    for host in hosts.values():
        host.end()
    for samples in times.values():
        samples.sort()
    return times


def burst(way, events):
    host = Host("burst", way, str(events))
    host.send(b"".join(b"E+plus.clicked=%d\r\n" % (n % 100) for n in range(events)))
    result = host.process.stdout.readline().split()
    host.end()
    count, seconds, lost = int(result[0]), float(result[1]), int(result[2])
    return count, seconds, lost


def quantile(times, q):
    return times[min(len(times) - 1, int(q * len(times)))] * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--bursts", type=int, default=3)
    parser.add_argument("--demo", help="the C widget demo, timed the same way as the floor")
    args = parser.parse_args()
    status = 0

    print(f"Click round trip, {args.rounds} rounds each, in turns (us):  p50      p90      p99")
    hosts = {"ostrel": Host("click", "ostrel"), "pyserial": Host("click", "pyserial")}
    if args.demo:
        hosts["demo"] = Host(demo=args.demo)
    times = round_trips(hosts, args.rounds)
    labels = {"ostrel": "Python host through ostrel", "pyserial": "Python host through pyserial",
              "demo": "the C widget demo (floor)"}
    for name, samples in times.items():
        print(f"  {labels[name]:38} {quantile(samples, 0.5):8.1f} {quantile(samples, 0.9):8.1f} "
              f"{quantile(samples, 0.99):8.1f}")
    p50 = {name: quantile(samples, 0.5) for name, samples in times.items()}
    print(f"  ostrel p50 / pyserial p50: {p50['ostrel'] / p50['pyserial']:.2f} (target <= 0.6)")
    if "demo" in p50 and p50["pyserial"] > p50["demo"]:
        print(f"  above the floor, ostrel / pyserial: "
              f"{max(0.0, p50['ostrel'] - p50['demo']) / (p50['pyserial'] - p50['demo']):.2f}")

    print(f"Burst of {args.events} events into a Python loop, best of {args.bursts}:")
    rate = {}
    for way in ("ostrel", "pyserial"):
        best = 0.0
        for _ in range(args.bursts):
            count, seconds, lost = burst(way, args.events)
            if count != args.events or lost:
                print(f"  FAILED: {way} took {count} of {args.events} events, {lost} lost")
                status = 1
            best = max(best, count / seconds if seconds > 0 else 0.0)
        rate[way] = best
        loop = "events()" if way == "ostrel" else "readline()"
        print(f"  {way:8} {loop:10}  {best:10.0f} events/s")
    if rate["pyserial"]:
        print(f"  ostrel / pyserial: {rate['ostrel'] / rate['pyserial']:.1f} times (target >= 3)")
    return status


if __name__ == "__main__":
    sys.exit(main())
