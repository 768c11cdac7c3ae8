#!/usr/bin/env python3
"""Two panels and a clock in one asyncio loop.

usage: two_panels.py DEVICE1 DEVICE2 [SECONDS]

Greets on both panels, prints each event as it comes ("DEVICE: b1.clicked=1"), answers a
click on b3 with the picture's value asked of that panel, and writes the time into each
panel's t0 every second; ends after SECONDS (default: runs until Ctrl-C).
"""

import asyncio
import sys
import time

import ostrel


async def serve(panel: ostrel.Panel) -> None:
    await panel.aset_text("e1", f"Hello, {panel.device}")
    async for event in panel.aevents():
        print(f"{panel.device}: {event.object}.{event.name}={event.value}", flush=True)
        if event.object == "b3" and event.name == "clicked":
            try:
                picture = await panel.aquery("a1", "value")
            except ostrel.NegativeReply as negative:
                picture = negative.value
            await panel.aset("e1", "text", picture)


async def clock(panels: "list[ostrel.Panel]") -> None:
    while True:
        now = time.strftime("%H:%M:%S")
        for panel in panels:
            await panel.aset_text("t0", now)
        await asyncio.sleep(1.0)


async def main(devices: "list[str]", seconds: "float | None") -> int:
    with ostrel.Panel(devices[0]) as one, ostrel.Panel(devices[1]) as two:
        work = asyncio.gather(serve(one), serve(two), clock([one, two]))
        try:
            await asyncio.wait_for(work, seconds)
        except asyncio.TimeoutError:
            return 0
        except ostrel.PortLost as lost:
            print(f"Error: {lost}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(asyncio.run(main(sys.argv[1:3], float(sys.argv[3]) if len(sys.argv) == 4 else None)))
    except KeyboardInterrupt:
        sys.exit(130)
