"""A Python host for the benchmarks, through ostrel or through pyserial.

usage: python_host.py click|burst ostrel|pyserial DEVICE [EVENTS]

click: answers each click of b1 with the widget demo's two sets until the port goes away.
burst: counts the events that come and prints "EVENTS SECONDS LOST" once EVENTS came (the
time from the first to the last), or after 5 s without one.
"""

import sys
import time


def click_ostrel(device):
    import ostrel
    with ostrel.Panel(device) as panel:
        print("ready", flush=True)

        @panel.on("b1", "clicked")
        def b1(event):
            panel.set("e1", "text", '"button1 clicked"')
            panel.set("a1", "value", "1.gif")

        try:
            panel.run()
        except ostrel.PortLost:
            pass


def click_pyserial(device):
    import serial
    with serial.Serial(device, 115200) as port:
        print("ready", flush=True)
        try:
            while True:
                line = port.readline()
                if line.rstrip(b"\r\n") == b"E+b1.clicked=1":
                    port.write(b'e1.text="button1 clicked"\r')
                    port.write(b"a1.value=1.gif\r")
        except serial.SerialException:
            pass


def burst_ostrel(device, events):
    import ostrel
    with ostrel.Panel(device) as panel:
        print("ready", flush=True)
        count = 0
        first = last = 0.0
        for event in panel.events(timeout=5.0):
            if count == 0:
                first = time.perf_counter()
            count += 1
            if count == events:
                break
        last = time.perf_counter()
        print(count, last - first, panel.events_lost, flush=True)


def burst_pyserial(device, events):
    import serial
    with serial.Serial(device, 115200, timeout=5.0) as port:
        print("ready", flush=True)
        count = 0
        first = 0.0
        while count < events:
            line = port.readline()
            if not line:
                break
            if line.startswith(b"E+"):
                if count == 0:
                    first = time.perf_counter()
                count += 1
        print(count, time.perf_counter() - first, 0, flush=True)


if __name__ == "__main__":
    kind, way, device = sys.argv[1:4]
    if kind == "click":
        {"ostrel": click_ostrel, "pyserial": click_pyserial}[way](device)
    else:
        {"ostrel": burst_ostrel, "pyserial": burst_pyserial}[way](device, int(sys.argv[4]))
