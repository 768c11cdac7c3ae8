#!/usr/bin/env python3
"""The widget demo in Python: greets on the panel and answers its buttons, as `ostrel` does.

usage: widget_demo.py [--baud N] [--xonxoff] [--reconnect] DEVICE

Every line sent and received is printed as the C demo prints it (its trace).
"""

import argparse
import sys

import ostrel

GREETING = '"Test get started, please click button"'


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("device")
    parser.add_argument("-b", "--baud", type=int, default=115200)
    parser.add_argument("--xonxoff", action="store_true")
    parser.add_argument("-r", "--reconnect", action="store_true")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[attr-defined]

    print("Ostrel get started!")
    panel = ostrel.Panel(args.device, baud=args.baud, xonxoff=args.xonxoff,
                         trace=lambda kind, line: print(line), open=False)
    try:
        panel.open()
    except ostrel.OpenFailed:
        if not args.reconnect or not wait_for_port(panel):
            return 1
    clicks = 0

    def show_number(n: int) -> None:
        panel.set_number("p", n)

    # The rows that only set: the object clicked, then each set in order.
    table = {
        "b1": [("e1", "text", '"button1 clicked"'), ("a1", "value", "1.gif")],
        "b2": [("e1", "text", '"button2 clicked"'), ("a1", "value", "2.gif")],
        "next": [("ostrel_demo2", "visible", "1")],
        "previous": [("ostrel_demo", "visible", "1")],
    }

    @panel.on(None, "clicked")
    def clicked(event: ostrel.Event) -> None:
        for line in table.get(event.object, []):
            panel.set(*line)

    @panel.on("b3", "clicked")
    def b3(event: ostrel.Event) -> None:
        # The picture's value goes to the text field as the panel gave it, even when negative.
        try:
            value = panel.query("a1", "value")
        except ostrel.NegativeReply as negative:
            value = negative.value
        except ConnectionError:  # a lost port answered nothing; there is nowhere to show it
            return
        panel.set("e1", "text", value)

    @panel.on("plus", "clicked")
    def plus(event: ostrel.Event) -> None:
        # Plus shows the count before it goes up.
        nonlocal clicks
        shown = clicks % 100
        clicks += 1
        show_number(shown)

    @panel.on("minus", "clicked")
    def minus(event: ostrel.Event) -> None:
        # Minus shows the count after it goes down, and it never goes below 0.
        nonlocal clicks
        clicks = max(0, clicks - 1)
        show_number(clicks % 100)

    panel.set("e1", "text", GREETING)
    while True:
        try:
            panel.run()
        except ConnectionError:
            pass  # the port is lost (the trace has told it), or it was lost in a handler
        except ostrel.NotSent:
            continue
        if not args.reconnect or not wait_for_port(panel):
            return 1
        panel.set("e1", "text", GREETING)  # a panel found again may have restarted


def wait_for_port(panel: ostrel.Panel) -> bool:
    print(f"Waiting for serial port {panel.device}...")
    panel.reopen()
    print(f"Serial port {panel.device} reopened")
    return True


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
