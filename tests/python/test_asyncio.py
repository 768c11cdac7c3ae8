"""asyncio: events and queries in one loop on the panels' descriptors."""

import asyncio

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
