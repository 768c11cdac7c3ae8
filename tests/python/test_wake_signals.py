"""Ctrl-C and wake() end blocking calls; another thread's call takes its turn in a wait."""

import os
import signal
import threading
import time

import pytest

import ostrel


def interrupt_after(seconds):
    sent = {}

    def fire():
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(seconds, fire)
    timer.start()
    return timer, sent


@pytest.mark.parametrize("call", [
    lambda p: p.poll(), lambda p: list(p.events()), lambda p: p.run(),
    lambda p: p.query("a1", "value")])
def test_sigint_ends_a_blocking_call_within_100_ms(fake, call):
    fake.answer = False
    with ostrel.Panel(fake.path, query_timeout=30.0) as panel:
        timer, sent = interrupt_after(0.3)
        try:
            with pytest.raises(KeyboardInterrupt):
                call(panel)
            ended = time.monotonic()
        finally:
            timer.cancel()  # no stray Ctrl-C for the next test when the call ended early
            timer.join()
        assert ended - sent["at"] < 0.1
        fake.send(b"E+b1.clicked=1\r\n")
        assert panel.poll(2.0).object == "b1"  # the handle goes on


def test_sigint_ends_a_waiting_reopen_within_100_ms(tmp_path):
    panel = ostrel.Panel(str(tmp_path / "absent"), open=False)
    timer, sent = interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            panel.reopen()
        ended = time.monotonic()
    finally:
        timer.cancel()
        timer.join()
    assert ended - sent["at"] < 0.1


def test_a_signal_whose_handler_returns_leaves_the_wait_going(panel, fake):
    calls = []
    old = signal.signal(signal.SIGUSR1, lambda *args: calls.append(1))
    try:
        threading.Timer(0.1, os.kill, [os.getpid(), signal.SIGUSR1]).start()
        threading.Timer(0.4, fake.send, [b"E+b1.clicked=1\r\n"]).start()
        assert panel.poll(5.0).object == "b1"
        assert calls == [1]
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_wake_from_a_thread_ends_a_blocking_query(fake):
    fake.answer = False
    with ostrel.Panel(fake.path, query_timeout=30.0) as panel:
        threading.Timer(0.2, panel.wake).start()
        started = time.monotonic()
        with pytest.raises(ostrel.Woken):
            panel.query("a1", "value")
        assert time.monotonic() - started < 5
        fake.answer = True
        fake.values[b"a1.value"] = b"ok"
        fake.send(b"Q+a1.value=stale\r\n")  # the woken query's reply is dropped
        assert panel.query("a1", "value") == "ok"


def test_wake_ends_a_blocking_poll(panel):
    threading.Timer(0.2, panel.wake).start()
    with pytest.raises(ostrel.Woken):
        panel.poll()


def test_another_threads_set_goes_out_while_poll_waits(panel, fake):
    got = {}

    def waiter():
        got["event"] = panel.poll(10.0)

    thread = threading.Thread(target=waiter)
    thread.start()
    time.sleep(0.2)
    panel.set("e1", "text", '"from a thread"')
    assert fake.line() == b'e1.text="from a thread"'
    fake.send(b"E+b1.clicked=1\r\n")
    thread.join(10)
    assert got["event"].object == "b1"


def test_close_from_another_thread_ends_run(panel):
    closer = threading.Timer(0.2, panel.close)
    closer.start()
    started = time.monotonic()
    panel.run()
    assert time.monotonic() - started < 5
    closer.join(5)
    assert not panel.is_open


@pytest.mark.parametrize("write_timeout, woken", [(0.3, False), (30.0, True)])
def test_a_set_to_a_stalled_device_times_out_or_is_woken(fake, write_timeout, woken):
    with ostrel.Panel(fake.path, write_timeout=write_timeout) as panel:
        fake.stall()
        if woken:
            threading.Timer(0.2, panel.wake).start()
        started = time.monotonic()
        with pytest.raises(ostrel.Woken if woken else ostrel.NotSent) as caught:
            panel.set("e1", "text", '"stalled"')
        assert time.monotonic() - started < 5
        assert woken or isinstance(caught.value, TimeoutError)


def _stalled(fake, panel):
    fake.stall()


@pytest.mark.parametrize("prepare, call", [
    (lambda fake, panel: setattr(fake, "answer", False), lambda p: p.query("a1", "value")),
    (_stalled, lambda p: p.set("e1", "text", '"stalled"')),
    (lambda fake, panel: None, lambda p: p.poll()),
], ids=["query", "set to a stalled device", "poll"])
def test_close_from_another_thread_ends_a_waiting_call_at_once(fake, prepare, call):
    panel = ostrel.Panel(fake.path, query_timeout=None, write_timeout=5.0)
    prepare(fake, panel)
    ended = {}

    def waiter():
        try:
            call(panel)
        except BaseException as error:  # what ended the call, for the main thread
            ended["error"] = error
        ended["at"] = time.monotonic()

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    time.sleep(0.3)
    closed_at = time.monotonic()
    threading.Thread(target=panel.close, daemon=True).start()
    thread.join(10)
    assert isinstance(ended.get("error"), ostrel.NotOpen)
    assert ended["at"] - closed_at < 2.5  # well before the write time-out


def test_a_reopen_waiting_when_close_came_never_opens_the_port(tmp_path, fake):
    link = tmp_path / "later"
    panel = ostrel.Panel(str(link), open=False)
    ended = {}

    def waiter():
        try:
            panel.reopen(None)
        except BaseException as error:
            ended["error"] = error

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    time.sleep(0.3)
    threading.Thread(target=panel.close, daemon=True).start()
    thread.join(2)
    assert not thread.is_alive() and isinstance(ended.get("error"), ostrel.NotOpen)
    os.symlink(fake.path, link)
    time.sleep(1.0)  # two of reopen's tries
    assert not panel.is_open
    panel.reopen(5)  # a reopen asked after the close opens it
    assert panel.is_open
    panel.close()


def test_a_query_waiting_for_its_turn_has_its_whole_time_after_its_line(fake):
    fake.answer = False
    with ostrel.Panel(fake.path, query_timeout=2.0) as panel:
        got = {}

        def ask(obj):
            try:
                got[obj] = panel.query(obj, "value")
            except ostrel.Error as error:
                got[obj] = error

        first = threading.Thread(target=ask, args=("a1",))
        first.start()
        assert fake.line() == b"a1.value?"
        second = threading.Thread(target=ask, args=("a2",))
        second.start()  # waits for the turn while the first query waits 1.2 s
        time.sleep(1.2)
        fake.send(b"Q+a1.value=1\r\n")
        assert fake.line() == b"a2.value?"
        time.sleep(1.2)  # within its own 2 s, though 2.4 s after it was asked
        fake.send(b"Q+a2.value=2\r\n")
        first.join(5)
        second.join(5)
        assert got == {"a1": "1", "a2": "2"}
