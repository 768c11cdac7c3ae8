"""Handlers in arrival order, re-entry refused; the trace to logging and to a callable."""

import logging

import pytest

import ostrel


def test_handlers_in_arrival_order_across_objects(panel, fake):
    seen = []

    @panel.on("b1", "clicked")
    def b1(event):
        seen.append(("b1", event.value))

    @panel.on("p")
    def p_any(event):
        seen.append(("p." + event.name, event.value))

    @panel.on()
    def default(event):
        seen.append(("default", event.object))

    fake.send(b"E+b1.clicked=1\r\nE+p.value=3\r\nE+zz.clicked=1\r\nE+b1.clicked=2\r\n")
    handled = 0
    while handled < 4:
        handled += panel.dispatch(2.0)
    assert seen == [("b1", "1"), ("p.value", "3"), ("default", "zz"), ("b1", "2")]
    assert panel.dispatch(0.05) == 0


def test_a_handler_sets_and_queries_and_stops_run(panel, fake):
    fake.values[b"a1.value"] = b"1.gif"

    @panel.on("b3", "clicked")
    def b3(event):
        panel.set("e1", "text", panel.query("a1", "value"))

    @panel.on("quit")
    def quit(event):
        panel.stop()

    fake.send(b"E+b3.clicked=1\r\nE+quit.clicked=1\r\nE+b3.clicked=1\r\n")
    panel.run()
    assert [fake.line(), fake.line()] == [b"a1.value?", b"e1.text=1.gif"]
    fake.no_line()
    assert panel.poll(2.0).object == "b3"  # the event after stop stays queued


@pytest.mark.parametrize("call", [
    lambda p: p.run(), lambda p: p.dispatch(0), lambda p: p.poll(0),
    lambda p: next(p.events(0)), lambda p: p.reopen(0)])
def test_reentering_from_a_handler_is_refused(panel, fake, call):
    errors = []

    @panel.on("b1")
    def handler(event):
        try:
            call(panel)
        except RuntimeError as error:
            errors.append(str(error))

    fake.send(b"E+b1.clicked=1\r\n")
    assert panel.dispatch(2.0) == 1
    assert len(errors) == 1 and "handler" in errors[0]


def test_an_exception_in_a_handler_comes_out_of_run_and_later_events_stay(panel, fake):
    @panel.on("b1")
    def handler(event):
        raise KeyError(event.value)

    fake.send(b"E+b1.clicked=1\r\nE+b2.clicked=1\r\n")
    with pytest.raises(KeyError):
        panel.run()
    assert panel.poll(2.0).object == "b2"


def test_run_ends_when_the_port_is_lost(panel, fake):
    fake.hang_up()
    with pytest.raises(ostrel.PortLost):
        panel.run()


def test_trace_goes_to_each_panels_own_logger(fake, caplog):
    from conftest import FakePanel
    other = FakePanel()
    caplog.set_level(logging.DEBUG, logger="ostrel")
    try:
        with ostrel.Panel(fake.path, name="lobby") as lobby, ostrel.Panel(other.path) as plain:
            lobby.set("e1", "text", '"same"')
            plain.set("e1", "text", '"same"')
            fake.send(b"E+b1.clicked=1\r\n")
            lobby.poll(2.0)
            assert lobby.logger.name == "ostrel.lobby" and plain.name == other.path
    finally:
        other.close()
    lines = [(r.name, r.levelno, r.getMessage(), r.device, r.panel) for r in caplog.records]
    assert lines == [
        ("ostrel.lobby", logging.DEBUG, '<-e1.text="same"', fake.path, "lobby"),
        ("ostrel." + other.path, logging.DEBUG, '<-e1.text="same"', other.path, other.path),
        ("ostrel.lobby", logging.DEBUG, "->E+b1.clicked=1", fake.path, "lobby")]


def test_trace_is_silent_without_logging_configured(fake, capfd):
    with ostrel.Panel(fake.path) as panel:
        panel.set("e1", "text", "1")
        fake.line()
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_trace_to_a_callable(fake):
    lines = []
    with ostrel.Panel(fake.path, trace=lambda kind, line: lines.append((kind, line))) as panel:
        panel.set("e1", "text", "1")
        fake.send(b"E+b1.clicked=1\r\n")
        panel.poll(2.0)
        panel.trace = None
        panel.set("e1", "text", "2")
    assert lines == [(ostrel.TraceKind.SENT, "<-e1.text=1"),
                     (ostrel.TraceKind.RECEIVED, "->E+b1.clicked=1")]


def test_an_exception_in_the_trace_callable_surfaces_from_the_call(fake):
    def trace(kind, line):
        raise LookupError(line)

    with ostrel.Panel(fake.path, trace=trace) as panel:
        with pytest.raises(LookupError, match="<-e1.text=1"):
            panel.set("e1", "text", "1")
        assert fake.line() == b"e1.text=1"  # the line went out all the same
        fake.send(b"E+b1.clicked=1\r\n")
        with pytest.raises(LookupError, match="->E"):
            panel.poll(2.0)
        panel.trace = None
        panel.set("e1", "text", "2")


def test_the_trace_callable_may_not_call_its_panel(fake):
    holder = {}

    def trace(kind, line):
        holder["panel"].set("e1", "text", "again")

    with ostrel.Panel(fake.path, trace=trace) as panel:
        holder["panel"] = panel
        with pytest.raises(RuntimeError, match="trace callable"):
            panel.set("e1", "text", "1")
        assert fake.line() == b"e1.text=1"
        fake.no_line()
