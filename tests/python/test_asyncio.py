"""asyncio: events and queries in one loop on the panels' descriptors."""

import asyncio
import os
import time

import pytest

import ostrel

pytestmark = pytest.mark.asyncio


async def take(panel, n):
    got = []
    async for event in panel.aevents():
        got.append(event)
        if len(got) == n:
            return got


async def test_two_panels_and_a_timer_in_one_loop(fake):
    from conftest import FakePanel
    other = FakePanel()
    try:
        with ostrel.Panel(fake.path) as one, ostrel.Panel(other.path) as two:
            ticks = []

            async def timer():
                for n in range(5):
                    await asyncio.sleep(0.02)
                    ticks.append(n)
                    await one.aset("t0", "text", str(n))

            async def clicks():
                await asyncio.sleep(0.05)
                fake.send(b"E+b1.clicked=1\r\n")
                other.send(b"E+b2.clicked=1\r\nE+b2.clicked=2\r\n")

            results = await asyncio.wait_for(
                asyncio.gather(take(one, 1), take(two, 2), timer(), clicks()), 10)
            assert [e.object for e in results[0]] == ["b1"]
            assert [e.value for e in results[1]] == ["1", "2"]
            assert ticks == [0, 1, 2, 3, 4]
            assert [fake.line() for _ in range(5)] == [f"t0.text={n}".encode() for n in range(5)]
    finally:
        other.close()


async def test_aquery_while_clicks_arrive_gets_its_reply_and_every_click(panel, fake):
    fake.answer = False
    fake.values[b"a1.value"] = b"2.gif"
    consumer = asyncio.ensure_future(take(panel, 20))

    async def panel_side():
        assert await asyncio.get_running_loop().run_in_executor(None, fake.line) == b"a1.value?"
        burst = b"".join(b"E+plus.clicked=%d\r\n" % n for n in range(10))
        fake.send(burst + b"Q+a1.value=2.gif\r\n" + burst.replace(b"plus", b"minus"))

    side = asyncio.ensure_future(panel_side())
    assert await asyncio.wait_for(panel.aquery("a1", "value"), 10) == "2.gif"
    await side
    events = await asyncio.wait_for(consumer, 10)
    assert [(e.object, e.value) for e in events] == \
        [("plus", str(n)) for n in range(10)] + [("minus", str(n)) for n in range(10)]


async def test_concurrent_aqueries_take_turns(panel, fake):
    fake.values[b"a1.value"] = b"1"
    fake.values[b"p.value"] = b"2"
    assert await asyncio.wait_for(
        asyncio.gather(panel.aquery("a1", "value"), panel.aquery("p", "value")), 10) == ["1", "2"]


async def test_a_cancelled_aquery_leaves_the_handle_usable(panel, fake):
    fake.answer = False
    task = asyncio.ensure_future(panel.aquery("a1", "value"))
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    fake.send(b"Q+a1.value=orphan\r\nE+b1.clicked=1\r\n")  # the late reply is dropped
    events = await asyncio.wait_for(take(panel, 1), 5)
    assert events[0].object == "b1"
    fake.answer = True
    fake.values[b"a1.value"] = b"fresh"
    assert await asyncio.wait_for(panel.aquery("a1", "value"), 5) == "fresh"


async def test_aquery_times_out_and_a_negative_reply_raises(fake):
    lines = []
    with ostrel.Panel(fake.path, query_timeout=0.2,
                      trace=lambda kind, line: lines.append(line)) as panel:
        fake.answer = False
        with pytest.raises(ostrel.Timeout):
            await panel.aquery("a1", "value")
        assert lines == ["<-a1.value?", "Error: query a1.value? timed out"]
        fake.answer = True
        fake.negative.add(b"a1.value")
        fake.values[b"a1.value"] = b"no"
        with pytest.raises(ostrel.NegativeReply) as caught:
            await panel.aquery("a1", "value")
        assert caught.value.value == "no"


async def test_events_already_taken_in_by_a_query_are_handed_without_new_bytes(panel, fake):
    fake.send(b"E+b1.clicked=1\r\nE+b2.clicked=1\r\n")
    await asyncio.sleep(0.1)
    fake.values[b"a1.value"] = b"x"
    assert panel.query("a1", "value") == "x"  # takes both events in; the descriptor is quiet
    events = await asyncio.wait_for(take(panel, 2), 2)
    assert [e.object for e in events] == ["b1", "b2"]


async def test_a_lost_port_ends_aevents(panel, fake):
    loop = asyncio.get_running_loop()
    loop.call_later(0.1, fake.hang_up)
    with pytest.raises(ostrel.PortLost):
        await asyncio.wait_for(take(panel, 1), 5)


async def test_close_ends_a_waiting_aevents(panel):
    asyncio.get_running_loop().call_later(0.1, panel.close)
    with pytest.raises(ostrel.NotOpen):
        await asyncio.wait_for(take(panel, 1), 5)


async def test_a_cancelled_aevents_loses_no_event(panel, fake):
    first = asyncio.ensure_future(take(panel, 1))
    await asyncio.sleep(0.05)
    first.cancel()
    fake.send(b"E+b1.clicked=1\r\n")
    with pytest.raises(asyncio.CancelledError):
        await first
    events = await asyncio.wait_for(take(panel, 1), 5)
    assert events[0].object == "b1"


async def test_without_a_descriptor_a_worker_thread_makes_the_calls(panel, fake, monkeypatch):
    from ostrel import _aio
    monkeypatch.setattr(_aio.AsyncSide, "uses_worker", lambda self: True)  # as on Windows
    fake.values[b"a1.value"] = b"w"
    assert await asyncio.wait_for(panel.aquery("a1", "value"), 5) == "w"
    await panel.aset("e1", "text", "1")
    fake.send(b"E+b1.clicked=1\r\n")
    assert (await asyncio.wait_for(take(panel, 1), 5))[0].object == "b1"
    waiting = asyncio.ensure_future(take(panel, 1))
    await asyncio.sleep(0.1)
    panel.close()  # wakes the worker's poll
    with pytest.raises(ostrel.NotOpen):
        await asyncio.wait_for(waiting, 5)


async def test_a_port_lost_during_an_aset_is_told_to_a_waiting_aevents(panel, fake):
    waiting = asyncio.ensure_future(take(panel, 1))
    await asyncio.sleep(0.1)
    fake.hang_up()  # the set meets the loss before the loop hears the descriptor
    with pytest.raises(ostrel.PortLost):
        await panel.aset("e1", "text", "1")
    with pytest.raises(ostrel.PortLost) as caught:
        await asyncio.wait_for(waiting, 5)
    assert fake.path in str(caught.value)


async def test_aevents_hears_the_port_opened_again_whatever_its_number(panel, fake):
    waiting = asyncio.ensure_future(take(panel, 1))
    await asyncio.sleep(0.1)
    panel.open()  # lets go of the port and opens it again, most likely as the same number
    await asyncio.sleep(0.1)
    fake.send(b"E+b1.clicked=1\r\n")
    assert (await asyncio.wait_for(waiting, 5))[0].object == "b1"


async def test_async_with_and_an_aevents_that_ends_without_events(fake):
    async with ostrel.Panel(fake.path) as panel:
        fake.send(b"E+b1.clicked=1\r\n")
        started = time.monotonic()
        assert [e.object async for e in panel.aevents(timeout=0.3)] == ["b1"]
        assert time.monotonic() - started >= 0.3
    assert not panel.is_open


async def test_without_a_descriptor_a_cancelled_aevents_keeps_the_event_it_took(
        panel, fake, monkeypatch):
    from ostrel import _aio
    monkeypatch.setattr(_aio.AsyncSide, "uses_worker", lambda self: True)  # as on Windows
    first = asyncio.ensure_future(take(panel, 1))
    await asyncio.sleep(0.2)  # the worker polls
    fake.send(b"E+b1.clicked=1\r\n")
    time.sleep(0.3)  # the worker takes the event while the loop is held up
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    events = await asyncio.wait_for(take(panel, 1), 5)  # no Woken: nobody called wake()
    assert events[0].object == "b1"
    fake.send(b"E+b2.clicked=1\r\n")
    assert (await asyncio.wait_for(take(panel, 1), 5))[0].object == "b2"


async def test_a_kiosk_of_three_panels_and_a_clock_keeps_its_second(tmp_path):
    """One panel serves clicks, one stalls, one is unplugged and plugged in again; the
    clock's ticks never wait for any of them."""
    from conftest import FakePanel
    loop = asyncio.get_running_loop()
    served, stalled, plugged = FakePanel(), FakePanel(), FakePanel()
    link = tmp_path / "kiosk-usb"
    os.symlink(plugged.path, link)
    replugged = None
    ticks = []
    got = {"served": [], "plugged": []}
    try:
        one = ostrel.Panel(served.path)
        two = ostrel.Panel(stalled.path, write_timeout=2.0)
        three = ostrel.Panel(str(link), write_timeout=1.0)
        stalled.stall()

        async def clock():
            while len(ticks) < 40:  # 4 s
                ticks.append(loop.time())
                await one.aset_text("t0", str(len(ticks)))
                await asyncio.sleep(0.1)

        async def serve_one():
            async for event in one.aevents():
                got["served"].append(event.value)
                if len(got["served"]) == 3:
                    return

        async def serve_stalled():
            with pytest.raises(ostrel.NotSent):
                await two.aset("t0", "text", "1")

        async def serve_plugged():
            while len(got["plugged"]) < 2:
                try:
                    async for event in three.aevents():
                        got["plugged"].append(event.object)
                        if len(got["plugged"]) == 2:
                            return
                except ostrel.PortLost:
                    await three.areopen(10)

        async def hands():
            nonlocal replugged
            await asyncio.sleep(0.3)
            served.send(b"E+b1.clicked=1\r\n")
            plugged.send(b"E+before.clicked=1\r\n")
            await asyncio.sleep(0.5)
            link.unlink()
            await loop.run_in_executor(None, plugged.hang_up)  # unplugged
            served.send(b"E+b1.clicked=2\r\n")
            await asyncio.sleep(1.0)
            replugged = FakePanel()
            os.symlink(replugged.path, link)  # plugged in again, as another pty
            while not three.is_open:
                await asyncio.sleep(0.05)
            replugged.send(b"E+after.clicked=1\r\n")
            served.send(b"E+b1.clicked=3\r\n")

        await asyncio.wait_for(asyncio.gather(
            clock(), serve_one(), serve_stalled(), serve_plugged(), hands()), 30)
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        assert max(gaps) < 0.5, f"the clock waited {max(gaps):.2f} s"
        assert got == {"served": ["1", "2", "3"], "plugged": ["before", "after"]}
        for panel in (one, two, three):
            panel.close()
    finally:
        for fake in (served, stalled, plugged, replugged):
            if fake is not None:
                fake.close()


async def test_aevents_never_holds_up_the_loop_while_another_thread_has_the_panel(fake):
    with ostrel.Panel(fake.path, write_timeout=1.5) as panel:
        loop = asyncio.get_running_loop()
        waiting = asyncio.ensure_future(take(panel, 1))
        await asyncio.sleep(0.1)
        fake.stall()
        blocked = loop.run_in_executor(None, panel.set, "e1", "text", "1")  # waits 1.5 s
        await asyncio.sleep(0.1)
        ticks = [loop.time()]
        fake.send(b"E+b1.clicked=1\r\n")  # the loop hears it while the thread has the turn
        while not blocked.done():
            await asyncio.sleep(0.05)
            ticks.append(loop.time())
        with pytest.raises(ostrel.NotSent):
            await blocked
        assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.5
        assert (await asyncio.wait_for(waiting, 5))[0].object == "b1"
