/*
 * Plays the serial device for the link code by keeping script, wire, counters and failure switches
 * in one global record, mem_com. Tests append chunks to the script, reads copy them out through
 * hand_out, and writes append to the wire. Whether the port is open is kept in com_link, which
 * opened and let_go change. The script position outlives a lost port, so a reopened link reads on
 * where it stopped. Resetting zeroes the record, so it comes before a test sets its script and
 * switches.
 */
#include "tests/mem_com.h"

#include "link/com_link.h"
#include "panel/panel_private.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace ostrel_impl;

mem_com_state mem_com;

void mem_com_reset() {
    // Zero turns every switch off, and also leaves reopens_left at 0: unless a test raises it, the
    // first unrefused reopen finds the device gone.
    std::memset(&mem_com, 0, sizeof mem_com);
    ostrel_panel *p = panel_default();
    com_init(&p->link, &p->sink);
}

void mem_com_script(const void *bytes, size_t length) {
    const uint32_t start = mem_com.chunks ? mem_com.chunk_end[mem_com.chunks - 1] : 0;
    // Comparing with the room left, not adding length to start, keeps a huge length from wrapping
    // past the check.
    if (mem_com.chunks == MEM_COM_MAX_CHUNKS || length > MEM_COM_SCRIPT_SIZE - start) {
        std::fprintf(stderr, "mem_com: script full\n");
        std::abort();
    }
    std::memcpy(mem_com.script + start, bytes, length);
    // Only end offsets are kept: chunks of 3 and 5 bytes end at 3 and 8, and the next one starts
    // at 8.
    mem_com.chunk_end[mem_com.chunks++] = start + static_cast<uint32_t>(length);
}

void mem_com_script_text(const char *text) {
    mem_com_script(text, std::strlen(text));
}

uint32_t mem_com_unread() {
    const uint32_t end = mem_com.chunks ? mem_com.chunk_end[mem_com.chunks - 1] : 0;
    return end - mem_com.read_pos;
}

namespace {
// Must differ from -1 and from any byte count, since hand_out returns all three.
constexpr int32_t MEM_COM_LOST = -2;

// The port opens: the settings it applies and where on the wire its bytes begin are kept.
int32_t opened(com_link *link) {
    link->is_open = 1;
    link->handle = 0;
    mem_com.baud = link->config.baud;
    mem_com.xonxoff = link->config.xonxoff;
    // Opens past the limit are still counted, but their wire position is not kept.
    if (mem_com.opens < MEM_COM_MAX_OPENS) mem_com.open_at[mem_com.opens] = mem_com.wire_length;
    ++mem_com.opens;
    return 0;
}

void let_go(com_link *link) {
    link->is_open = 0;
    link->handle = -1;
    link->rx_ahead_pos = link->rx_ahead_end = 0;
}

// Hands out from the next chunk; -1 when the script is used up, MEM_COM_LOST when a read that
// waits comes to the chunk where the port is lost, 0 when a read that does not wait finds
// nothing arrived yet.
int32_t hand_out(uint8_t *buffer, uint32_t max_bytes, bool waits) {
    // A loop, because empty chunks end where they start and are passed over too.
    while (mem_com.next_chunk < mem_com.chunks &&
           mem_com.read_pos == mem_com.chunk_end[mem_com.next_chunk])
        ++mem_com.next_chunk;
    const uint32_t chunk_start = mem_com.next_chunk ? mem_com.chunk_end[mem_com.next_chunk - 1] : 0;
    // With chunk ends 3, 8 and 10 and lose_at_chunk 2, the bytes up to 8 are read first, then the
    // next waiting read loses the port. Clearing the switch lets the chunk be read after a reopen.
    if (waits && mem_com.lose_at_chunk != 0 && mem_com.next_chunk == mem_com.lose_at_chunk &&
        mem_com.read_pos == chunk_start) {
        mem_com.lose_at_chunk = 0;
        return MEM_COM_LOST;
    }
    if (mem_com.next_chunk == mem_com.chunks) return waits ? -1 : 0;
    // The rest of a partly read chunk has already arrived, so a read that does not wait can take
    // it.
    if (mem_com.next_chunk >= mem_com.arrived) {
        if (!waits) return 0;
        mem_com.arrived = mem_com.next_chunk + 1;
    }
    uint32_t n = mem_com.chunk_end[mem_com.next_chunk] - mem_com.read_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, mem_com.script + mem_com.read_pos, n);
    mem_com.read_pos += n;
    return static_cast<int32_t>(n);
}

int32_t nothing_scripted(com_link *link) {
    if (mem_com.lose_when_empty) com_lost(link, "end of script");
    return 0;
}
} // namespace

namespace ostrel_impl {

const char COM_DEFAULT_DEVICE[] = "mem";

int32_t com_open_port(com_link *link, const char *name, bool quiet) {
    // Opening again lets go of the port first.
    if (link->is_open) com_release(link);
    if (!quiet) {
        if (mem_com.refuse_open) return com_open_failed(link, name, "refused by script", false);
        return opened(link);
    }
    // A quiet open is a reopen of the device of the last open.
    ++mem_com.reopens;
    // Refusals are used up first: with reopen_refusals 2 and reopens_left 1, two tries fail, the
    // third opens and the fourth finds the device gone.
    if (mem_com.reopen_refusals > 0) {
        --mem_com.reopen_refusals;
        return com_open_failed(link, name, "refused by script", true);
    }
    if (mem_com.reopens_left == 0) {
        // Gone for good: no name is left to try, so a wait for the port ends.
        link->config.device[0] = '\0';
        return com_open_failed(link, name, "gone", true);
    }
    --mem_com.reopens_left;
    return opened(link);
}

int32_t com_refuse_name(com_link *link, const char *name) {
    if (link->is_open) com_release(link);
    return com_open_failed(link, name, std::strerror(ENAMETOOLONG), false);
}

int32_t com_lost(com_link *link, const char *reason) {
    let_go(link);
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    trace_format(link->sink, OSTREL_TRACE_ERROR, "Error: serial port lost: %s", reason);
    return 0;
}

// A wake-up here is its flag alone; a wait with nothing to watch is a pause, counted.
int32_t wake_open(link_wake *w, char *, size_t) {
    w->signal_read = w->signal_write = -1;
    return 0;
}

void wake_close(link_wake *w) {
    w->signal_read = w->signal_write = -1;
}

void wake_signal(link_wake *) {}

void wake_clear(link_wake *) {}

int32_t wake_os_wait(link_wake *, intptr_t, int32_t, int32_t ms, int32_t *) {
    ++mem_com.pauses;
    mem_com.paused_ms += static_cast<uint32_t>(ms);
    return WAKE_OS_TIMED_OUT;
}

void com_release(com_link *link) {
    if (link->is_open) let_go(link);
}

int32_t com_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    if (!link->is_open) return 0;
    // Checked before the script, so a woken read consumes no bytes and is not counted.
    if (wake_take(&link->wake)) return COM_WOKEN;
    ++mem_com.reads;
    const int32_t n = hand_out(buffer, max_bytes, true);
    if (n == MEM_COM_LOST) return com_lost(link, "scripted");
    return n >= 0 ? n : nothing_scripted(link);
}

int32_t com_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms) {
    if (!link->is_open) return 0;
    // A read of 0 ms leaves a pending wake-up for the next call that waits.
    if (timeout_ms != 0 && wake_take(&link->wake)) return COM_WOKEN;
    ++mem_com.reads;
    ++mem_com.timed_reads;
    const int32_t n = hand_out(buffer, max_bytes, timeout_ms != 0);
    if (n == MEM_COM_LOST) return com_lost(link, "scripted");
    // A read of 0 ms always returns here, so only a waiting read can sleep or lose the port for
    // want of script.
    if (n >= 0) return n;
    if (mem_com.sleep_on_timeout && !mem_com.lose_when_empty)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return nothing_scripted(link);
}

int32_t com_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken) {
    if (woken != nullptr) *woken = false;
    if (!link->is_open || length < 0) return 0;
    uint32_t n = static_cast<uint32_t>(length);
    // With write_room 10, two writes of 8 bytes take 8 and then 2, and later ones take 0 without
    // waiting; each still gets its own record.
    if (mem_com.stall_writes && n > mem_com.write_room) n = mem_com.write_room;
    if (n > MEM_COM_WIRE_SIZE - mem_com.wire_length || mem_com.writes == MEM_COM_MAX_WRITES) {
        std::fprintf(stderr, "mem_com: wire full\n");
        std::abort();
    }
    if (mem_com.stall_writes) mem_com.write_room -= n;
    std::memcpy(mem_com.wire + mem_com.wire_length, buffer, n);
    mem_com.wire_length += n;
    mem_com.write_timeout_ms[mem_com.writes] = timeout_ms;
    mem_com.write_end[mem_com.writes++] = mem_com.wire_length;
    mem_com.read_pos_at_write = mem_com.read_pos;
    return static_cast<int32_t>(n);
}

int com_fd(const com_link *) {
    return -1;
}

} // namespace ostrel_impl
