// The Telnet side of a network link (with the serial server's COM-PORT-OPTION): data taken out
// of the received stream wherever reads split its commands, 0xFF doubled on the way out, and
// the options and acknowledgements the server gave. No OS calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

constexpr uint8_t TELNET_IAC = 255;
constexpr uint8_t TELNET_DONT = 254;
constexpr uint8_t TELNET_DO = 253;
constexpr uint8_t TELNET_WONT = 252;
constexpr uint8_t TELNET_WILL = 251;
constexpr uint8_t TELNET_SB = 250;
constexpr uint8_t TELNET_SE = 240;

constexpr uint8_t TELNET_BINARY = 0;
constexpr uint8_t TELNET_SGA = 3;
constexpr uint8_t TELNET_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server answers each with the command + 100.
constexpr uint8_t COM_PORT_SET_BAUDRATE = 1;
constexpr uint8_t COM_PORT_SET_DATASIZE = 2;
constexpr uint8_t COM_PORT_SET_PARITY = 3;
constexpr uint8_t COM_PORT_SET_STOPSIZE = 4;
constexpr uint8_t COM_PORT_SET_CONTROL = 5;
constexpr uint8_t COM_PORT_PURGE_DATA = 12;
constexpr uint8_t COM_PORT_SERVER_BASE = 100;
constexpr uint8_t COM_PORT_COMMANDS = 13; // client commands 0 to 12

// Values the link sends.
constexpr uint8_t COM_PORT_PARITY_NONE = 1;
constexpr uint8_t COM_PORT_STOPSIZE_1 = 1;
constexpr uint8_t COM_PORT_CONTROL_NONE = 1;
constexpr uint8_t COM_PORT_CONTROL_XONXOFF = 2;
constexpr uint8_t COM_PORT_PURGE_BOTH = 3;

// A sub-negotiation longer than this is not one the link needs; it is skipped whole.
constexpr uint32_t TELNET_SB_SIZE = 32;
// Room for the refusals owed to the server (three bytes each) until the link sends them; more
// than that between two sends are not owed twice.
constexpr uint32_t TELNET_REPLY_SIZE = 96;
// A data byte takes at most two bytes on the wire.
constexpr uint32_t TELNET_ENCODED_MAX = 2;

// What the server said of one option: nothing yet, agreed, refused.
enum telnet_answer : int8_t { TELNET_UNANSWERED = 0, TELNET_AGREED = 1, TELNET_REFUSED = -1 };

struct telnet_state {
    uint8_t mode;      // where in a command the last byte left the decoder
    uint8_t verb;      // WILL, WONT, DO or DONT awaiting its option
    uint8_t sb[TELNET_SB_SIZE];
    uint32_t sb_length;
    bool sb_too_long;
    // The server's answers: to our WILL (its DO or DONT) and to our DO (its WILL or WONT).
    int8_t local[3];   // BINARY, SGA, COM-PORT
    int8_t remote[2];  // BINARY, SGA
    // Acknowledgements of COM-PORT commands: a bit per command, and the values they carried.
    uint32_t acked;
    uint32_t baud_acked;
    uint8_t value_acked[COM_PORT_COMMANDS];
    // Refusals of options the link does not use, owed to the server.
    uint8_t reply[TELNET_REPLY_SIZE];
    uint32_t reply_length;
};

// Puts the codec in its first state: no command under way, nothing answered.
void telnet_reset(telnet_state *t);

// The link's opening: WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION;
// its length (room: TELNET_OPENING_SIZE).
constexpr uint32_t TELNET_OPENING_SIZE = 15;
uint32_t telnet_opening(uint8_t *out);

// A COM-PORT-OPTION command with a one-byte value, or a four-byte big-endian one (the speed),
// 0xFF bytes doubled; its length (room: TELNET_COMMAND_SIZE).
constexpr uint32_t TELNET_COMMAND_SIZE = 4 + 4 * TELNET_ENCODED_MAX + 2;
uint32_t telnet_command(uint8_t *out, uint8_t command, uint8_t value);
uint32_t telnet_command32(uint8_t *out, uint8_t command, uint32_t value);

// Takes n received bytes: data goes to data (room for n bytes; it may be in itself), commands
// and sub-negotiations are acted on wherever the bytes split them; the count of data bytes.
uint32_t telnet_decode(telnet_state *t, const uint8_t *in, uint32_t n, uint8_t *data);

// Encodes data into out (room out_size, at least TELNET_ENCODED_MAX) with every 0xFF doubled,
// stopping before a byte that does not fit whole; the bytes of data taken in *taken, the
// length written returned.
uint32_t telnet_encode(const uint8_t *data, uint32_t n, uint8_t *out, uint32_t out_size,
                       uint32_t *taken);

// Whether the server acknowledged the COM-PORT command.
inline bool telnet_acked(const telnet_state *t, uint8_t command) {
    return (t->acked >> command & 1u) != 0;
}

} // namespace ostrel_impl
