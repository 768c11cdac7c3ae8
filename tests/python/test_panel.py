"""Panel's calls on their main paths and the exception each failure raises, over a pty pair."""

import errno
import gc
import math
import os
import resource

import pytest

import ostrel


def test_set_query_poll_on_the_wire(panel, fake):
    panel.set("e1", "text", '"hi"')
    assert fake.line() == b'e1.text="hi"'
    panel.set_number("p", 42)
    assert fake.line() == b"p.value=42"
    fake.values[b"a1.value"] = b"2.gif"
    assert panel.query("a1", "value") == "2.gif"
    assert fake.line() == b"a1.value?"
    fake.send(b"E+b1.clicked=1\r\n")
    assert panel.poll(2.0) == ostrel.Event("b1", "clicked", "1")
    assert panel.poll(0) is None
    assert panel.poll(0.05) is None
    assert panel.is_open and panel.fileno() >= 0 and not panel.pending()


def test_an_infinite_time_is_for_ever(fake):
    with ostrel.Panel(fake.path, query_timeout=math.inf, write_timeout=math.inf) as panel:
        fake.values[b"a1.value"] = b"1.gif"
        assert panel.query("a1", "value") == "1.gif"
        fake.send(b"E+b1.clicked=1\r\n")
        assert panel.poll(math.inf) == ostrel.Event("b1", "clicked", "1")
        panel.reopen(math.inf)
        assert panel.is_open


def test_events_iterator_ends_after_timeout_and_keeps_order(panel, fake):
    fake.send(b"E+b1.clicked=1\r\nE+b2.clicked=1\r\nE+p.value=7\r\n")
    got = [(e.object, e.name, e.value) for e in panel.events(timeout=0.3)]
    assert got == [("b1", "clicked", "1"), ("b2", "clicked", "1"), ("p", "value", "7")]


def test_events_that_come_with_a_reply_stay_queued(panel, fake):
    fake.answer = False
    fake.send(b"E+b1.clicked=1\r\n")
    import threading
    threading.Timer(0.1, fake.send, [b"E+b2.clicked=1\r\nQ+a1.value=x\r\n"]).start()
    assert panel.query("a1", "value") == "x"
    assert panel.pending()
    assert [e.object for e in panel.events(timeout=0.2)] == ["b1", "b2"]


@pytest.mark.parametrize("text, wire", [
    ('say "hi"', rb'"say \"hi\""'),
    ("two\r\nlines", rb'"two\r\nlines"'),
    ("gr\u00fc\u00dfe \u2603", '"gr\u00fc\u00dfe \u2603"'.encode()),
    (b"raw\xff", b'"raw\xff"'),
])
def test_set_text_sends_the_panels_escapes(panel, fake, text, wire):
    panel.set_text("e1", text)
    assert fake.line() == b"e1.text=" + wire


def test_bytes_0x80_to_0xff_round_trip_both_ways(panel, fake):
    high = bytes(range(0x80, 0x100))
    as_text = high.decode("utf-8", "surrogateescape")
    panel.set("e1", "text", as_text)
    assert fake.line() == b"e1.text=" + high
    panel.set("e1", "text", high)
    assert fake.line() == b"e1.text=" + high
    fake.values[b"a1.value"] = high
    assert panel.query("a1", "value") == as_text
    assert panel.query_bytes("a1", "value") == high
    fake.send(b"E+b1.clicked=" + high + b"\r\n")
    event = panel.poll(2.0)
    assert event.value == as_text and event.value_bytes == high


@pytest.mark.parametrize("call", [
    lambda p: p.set("e1", "text", "a\0b"),
    lambda p: p.set(b"e\0", "text", "x"),
    lambda p: p.set_text("e1", "a\0"),
    lambda p: p.query("a1\0", "value"),
    lambda p: p.set("e1", "text", "two\nlines"),
    lambda p: p.query("a" * 600, "value"),  # no reply could hold a query line that long
    lambda p: p.set_text("e1", "a\\nb"),  # a backslash before n: the panel would read LF
])
def test_bad_arguments_are_value_errors_and_send_nothing(panel, fake, call):
    with pytest.raises(ostrel.BadArgument) as caught:
        call(panel)
    assert isinstance(caught.value, ValueError)
    assert caught.value.code == ostrel.Result.BAD_ARGUMENT
    assert caught.value.name == "OSTREL_BAD_ARGUMENT"
    fake.no_line()


def test_negative_reply_carries_the_value(panel, fake):
    fake.values[b"a1.value"] = b"3.gif"
    fake.negative.add(b"a1.value")
    with pytest.raises(ostrel.NegativeReply) as caught:
        panel.query("a1", "value")
    assert caught.value.value == "3.gif"
    assert isinstance(caught.value, ostrel.Error)


def test_query_without_reply_times_out_and_a_late_reply_is_dropped(fake):
    fake.answer = False
    errors = []
    with ostrel.Panel(fake.path, query_timeout=0.2,
                      trace=lambda kind, line: kind == ostrel.TraceKind.ERROR and
                      errors.append(line)) as panel:
        with pytest.raises(TimeoutError) as caught:
            panel.query("a1", "value")
        assert isinstance(caught.value, ostrel.Timeout)
        assert errors == ["Error: query a1.value? timed out"]
        fake.send(b"Q+a1.value=late\r\nE+b1.clicked=1\r\n")
        assert panel.poll(2.0) == ("b1", "clicked", "1")
        fake.answer = True
        fake.values[b"a1.value"] = b"now"
        assert panel.query("a1", "value") == "now"


def test_open_failure_is_an_oserror_with_the_systems_text(tmp_path):
    missing = str(tmp_path / "no-such-port")
    with pytest.raises(OSError) as caught:
        ostrel.Panel(missing)
    error = caught.value
    assert isinstance(error, ostrel.OpenFailed)
    assert error.filename == missing
    assert error.strerror == os.strerror(2)
    assert missing in str(error)


def test_a_port_taken_by_another_panel_is_refused(panel, fake):
    with pytest.raises(ostrel.OpenFailed):
        ostrel.Panel(fake.path)


def test_lost_port_is_a_connection_error_then_not_open(panel, fake):
    fake.hang_up()
    with pytest.raises(ConnectionError) as caught:
        panel.poll(2.0)
    assert isinstance(caught.value, ostrel.PortLost)
    assert not panel.is_open
    with pytest.raises(ostrel.NotOpen):
        panel.set("e1", "text", '"x"')


def test_use_after_close_raises_and_open_again_works(fake):
    panel = ostrel.Panel(fake.path)
    panel.close()
    panel.close()
    assert not panel.is_open
    for call in (lambda: panel.set("e1", "text", "1"), lambda: panel.query("a1", "value"),
                 lambda: panel.poll(0), lambda: panel.fileno()):
        with pytest.raises(ostrel.NotOpen):
            call()
    panel.open()
    panel.set("e1", "text", "1")
    assert fake.line() == b"e1.text=1"
    panel.close()


def test_reopen_times_out_on_a_missing_device_and_opens_a_present_one(tmp_path, fake):
    panel = ostrel.Panel(str(tmp_path / "later"), open=False)
    with pytest.raises(ostrel.Timeout):
        panel.reopen(0.2)
    os.symlink(fake.path, tmp_path / "later")
    panel.reopen(5)
    assert panel.is_open
    panel.close()


def test_a_collected_panel_lets_go_of_its_port(fake):
    panel = ostrel.Panel(fake.path)
    panel.on("b1")(lambda event, p=panel: p.set("e1", "text", "1"))  # a cycle through it
    del panel
    gc.collect()
    again = ostrel.Panel(fake.path)
    again.close()


def test_wrong_arguments_to_panel():
    with pytest.raises(ValueError):
        ostrel.Panel("/dev/null", baud=0, open=False)
    with pytest.raises(ValueError):
        ostrel.Panel("/dev/null", query_timeout=-1, open=False)
    with pytest.raises(ostrel.BadArgument):
        ostrel.Panel("x" * 1000, open=False)
    # A network name that does not read says which part is wrong, at open and at reopen.
    with pytest.raises(ostrel.BadArgument, match=r'missing :PORT in "socket://127\.0\.0\.1"'):
        ostrel.Panel("socket://127.0.0.1")
    with pytest.raises(ostrel.BadArgument, match="bad port"):
        ostrel.Panel("socket://host:70000", open=False).reopen(5)


def test_an_event_longer_than_the_buffers_comes_whole_or_is_told_lost(panel, fake):
    fake.send(b"E+b1.clicked=" + b"v" * 490 + b"\r\nE+b2.clicked=1\r\n")
    first = panel.poll(2.0)
    assert first.object == "b1" and first.value == "v" * 490
    assert panel.poll(2.0).object == "b2"


def test_no_descriptors_left_is_a_system_refusal_with_the_reason():
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    taken = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, saved[1]))
    try:
        while True:
            try:
                taken.append(os.dup(0))
            except OSError:
                break
        with pytest.raises(ostrel.SystemRefused) as refused:
            ostrel.Panel("/dev/null", open=False)
    finally:
        for fd in taken:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)
    assert refused.value.strerror == os.strerror(errno.EMFILE)
    assert os.strerror(errno.EMFILE) in str(refused.value)


def test_list_ports_gives_names_and_descriptions():
    ports = ostrel.list_ports()
    assert isinstance(ports, list)
    for port in ports:
        assert port.device and isinstance(port.description, str)
        assert port.hwid == "n/a" or port.hwid.startswith("USB VID:PID=")


def test_every_code_has_its_class_and_builtin():
    pairs = {
        ostrel.Result.NEGATIVE: (ostrel.NegativeReply, ostrel.Error),
        ostrel.Result.TIMEOUT: (ostrel.Timeout, TimeoutError),
        ostrel.Result.NOT_SENT: (ostrel.NotSent, TimeoutError),
        ostrel.Result.NOT_OPEN: (ostrel.NotOpen, ConnectionError),
        ostrel.Result.LOST: (ostrel.PortLost, ConnectionError),
        ostrel.Result.BAD_ARGUMENT: (ostrel.BadArgument, ValueError),
        ostrel.Result.OPEN_FAILED: (ostrel.OpenFailed, OSError),
        ostrel.Result.NO_MEMORY: (ostrel.NoMemory, MemoryError),
        ostrel.Result.SYSTEM: (ostrel.SystemRefused, OSError),
        ostrel.Result.WOKEN: (ostrel.Woken, ostrel.Error),
    }
    for code, (cls, builtin) in pairs.items():
        error = cls()
        assert error.code == code and isinstance(error, builtin)
        assert error.name == "OSTREL_" + code.name
        assert str(error) == ostrel.strerror(code)


def test_a_lost_event_is_told_by_a_warning_and_counted(panel, fake):
    fake.send(b"E+b0.clicked=1\r\nE+b1.clicked=" + b"x" * 600 + b"\r\nE+b2.clicked=1\r\n")
    assert panel.poll(2.0).object == "b0"
    with pytest.warns(ostrel.EventsLostWarning, match="1 event lost"):
        assert panel.poll(2.0).object == "b2"
    assert panel.events_lost == 1


def test_an_event_too_large_for_the_buffers_is_taken_with_larger_ones(fake, monkeypatch):
    from ostrel import panel as panel_module
    monkeypatch.setattr(panel_module, "_BUFFER_SIZE", 8)  # the usual buffers made small
    with ostrel.Panel(fake.path) as panel:
        fake.send(b"E+button1.clicked=" + b"v" * 100 + b"\r\nE+b2.clicked=1\r\n")
        assert panel.poll(2.0) == ("button1", "clicked", "v" * 100)
        assert panel.poll(2.0) == ("b2", "clicked", "1")
        assert panel.events_lost == 0
