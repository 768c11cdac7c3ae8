// A scripted in-memory serial link for tests, the fuzzer and benchmarks: the platform part of
// the link (the open, reads, writes, pauses, wake-up), so the library's own shared link code
// runs on top of it. Reads hand out the scripted chunks one per read, writes are recorded. A
// chunk arrives when a read waits for it (a blocking read, or one with a time limit); a read
// that does not wait (0 ms) takes only from chunks that have arrived. Writes can be made to
// stall, the port lost at a chunk, and reopens refused. Pauses are recorded and return at
// once. There is one scripted device; mem_com_reset puts the default panel's link in its first
// state. Fixed storage only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MEM_COM_SCRIPT_SIZE = 1u << 20;
constexpr uint32_t MEM_COM_MAX_CHUNKS = 1u << 16;
constexpr uint32_t MEM_COM_WIRE_SIZE = 1u << 20;
constexpr uint32_t MEM_COM_MAX_WRITES = 1u << 14;
constexpr uint32_t MEM_COM_MAX_OPENS = 64;

struct mem_com_state {
    uint8_t script[MEM_COM_SCRIPT_SIZE];
    uint32_t chunk_end[MEM_COM_MAX_CHUNKS]; // end offset of each scripted chunk
    uint32_t chunks;                        // chunks scripted
    uint32_t arrived;                       // chunks that have arrived (set it to let them in)
    uint32_t next_chunk;                    // the chunk the next read takes from
    uint32_t read_pos;                      // offset of the next byte to hand out
    uint8_t wire[MEM_COM_WIRE_SIZE];        // every byte written, in order
    uint32_t wire_length;
    uint32_t write_end[MEM_COM_MAX_WRITES];        // end offset of each write call
    uint32_t write_timeout_ms[MEM_COM_MAX_WRITES]; // the time limit each write call was given
    uint32_t writes;                               // write calls made
    uint32_t read_pos_at_write;                    // read_pos when the last write call was made
    uint32_t open_at[MEM_COM_MAX_OPENS];           // wire_length at each open that succeeded
    uint32_t opens;                                // opens that succeeded
    int32_t stall_writes;     // 1: writes take only write_room more bytes in all
    uint32_t write_room;      // bytes a stalled link still takes
    uint32_t reads;           // read calls made while open
    uint32_t timed_reads;     // of which with a time limit
    int32_t refuse_open;      // 1: a first open (not a reopen) fails
    int32_t lose_when_empty;  // 1: a read with nothing scripted loses the port
    int32_t sleep_on_timeout; // 1: a timed read with nothing scripted sleeps
    uint32_t baud;            // the speed the last open applied
    int32_t xonxoff;          // the flow control the last open applied
    uint32_t reopens;         // reopens of the device tried (quiet opens)
    uint32_t reopen_refusals; // reopens that fail before the next one opens
    uint32_t reopens_left;    // reopens that can still open; after them the device is gone
                              // for good: the next try fails and forgets the device's name
    uint32_t lose_at_chunk;   // nonzero: the read that comes to this chunk loses the port (once)
    uint32_t pauses;          // com_pause calls, recorded without waiting
    uint64_t paused_ms;       // the time they asked for in all
};

extern mem_com_state mem_com;

// Closes the default panel's link (settings and device name back to their first state) and
// forgets the script, the wire and the counts.
void mem_com_reset();

// Appends one chunk that one read hands out (a read with a smaller limit leaves the rest).
void mem_com_script(const void *bytes, size_t length);

// Appends a NUL-terminated chunk.
void mem_com_script_text(const char *text);

// Number of scripted bytes not yet read.
uint32_t mem_com_unread();
