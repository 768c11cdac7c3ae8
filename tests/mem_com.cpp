#include "tests/mem_com.h"

#include "link/com.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int32_t com_is_open = 0;
mem_com_state mem_com;

void mem_com_reset() {
    std::memset(&mem_com, 0, sizeof mem_com);
    com_is_open = 0;
}

void mem_com_script(const void *bytes, size_t length) {
    const uint32_t start = mem_com.chunks ? mem_com.chunk_end[mem_com.chunks - 1] : 0;
    if (mem_com.chunks == MEM_COM_MAX_CHUNKS || length > MEM_COM_SCRIPT_SIZE - start) {
        std::fprintf(stderr, "mem_com: script full\n");
        std::abort();
    }
    std::memcpy(mem_com.script + start, bytes, length);
    mem_com.chunk_end[mem_com.chunks++] = start + static_cast<uint32_t>(length);
}

void mem_com_script_text(const char *text) {
    mem_com_script(text, std::strlen(text));
}

uint32_t mem_com_unread() {
    const uint32_t end = mem_com.chunks ? mem_com.chunk_end[mem_com.chunks - 1] : 0;
    return end - mem_com.read_pos;
}

void com_open() {
    com_open_device("mem");
}

int32_t com_open_device(const char *name) {
    // The name is kept for com_reopen, whether this open succeeds or not.
    mem_com.named_device = 1;
    if (mem_com.refuse_open) {
        std::printf("Error: cannot open serial port %s: %s\n", name, "refused by script");
        com_is_open = 0;
        return -1;
    }
    com_is_open = 1;
    return 0;
}

int32_t com_reopen() {
    ++mem_com.reopens;
    if (!mem_com.named_device) return COM_NO_DEVICE;
    // Opening again lets go of the port first.
    com_is_open = 0;
    if (mem_com.reopen_refusals > 0) {
        --mem_com.reopen_refusals;
        return -1;
    }
    if (mem_com.reopens_left == 0) return COM_NO_DEVICE;
    --mem_com.reopens_left;
    com_is_open = 1;
    return 0;
}

void com_pause(uint32_t ms) {
    ++mem_com.pauses;
    mem_com.paused_ms += ms;
}

void com_close() {
    com_is_open = 0;
}

namespace {
constexpr int32_t MEM_COM_LOST = -2;

// Hands out from the next chunk; -1 when the script is used up, MEM_COM_LOST when a read that
// waits comes to the chunk where the port is lost, 0 when a read that does not wait finds
// nothing arrived yet.
int32_t hand_out(uint8_t *buffer, uint32_t max_bytes, bool waits) {
    while (mem_com.next_chunk < mem_com.chunks &&
           mem_com.read_pos == mem_com.chunk_end[mem_com.next_chunk])
        ++mem_com.next_chunk;
    const uint32_t chunk_start = mem_com.next_chunk ? mem_com.chunk_end[mem_com.next_chunk - 1] : 0;
    if (waits && mem_com.lose_at_chunk != 0 && mem_com.next_chunk == mem_com.lose_at_chunk &&
        mem_com.read_pos == chunk_start) {
        mem_com.lose_at_chunk = 0;
        return MEM_COM_LOST;
    }
    if (mem_com.next_chunk == mem_com.chunks) return waits ? -1 : 0;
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

int32_t lose(const char *reason) {
    com_is_open = 0;
    std::printf("Error: serial port lost: %s\n", reason);
    return 0;
}

int32_t nothing_scripted() {
    if (mem_com.lose_when_empty) lose("end of script");
    return 0;
}
} // namespace

int32_t com_read(uint8_t *buffer, uint32_t max_bytes) {
    if (!com_is_open) return 0;
    ++mem_com.reads;
    const int32_t n = hand_out(buffer, max_bytes, true);
    if (n == MEM_COM_LOST) return lose("scripted");
    return n >= 0 ? n : nothing_scripted();
}

int32_t com_read_timeout(uint8_t *buffer, uint32_t max_bytes, uint32_t timeout_ms) {
    if (!com_is_open) return 0;
    ++mem_com.reads;
    ++mem_com.timed_reads;
    const int32_t n = hand_out(buffer, max_bytes, timeout_ms != 0);
    if (n == MEM_COM_LOST) return lose("scripted");
    if (n >= 0) return n;
    if (mem_com.sleep_on_timeout && !mem_com.lose_when_empty)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return nothing_scripted();
}

int32_t com_write(const uint8_t *buffer, int32_t length) {
    if (length < 0) return 0;
    return com_write_timeout(buffer, length, 1000) == length;
}

void com_set_baud(uint32_t baud) {
    mem_com.baud = baud;
    ++mem_com.settings;
}

void com_set_xonxoff(int32_t on) {
    mem_com.xonxoff = on;
    ++mem_com.settings;
}

int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms) {
    if (!com_is_open || length < 0) return 0;
    uint32_t n = static_cast<uint32_t>(length);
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
