// The Telnet codec: data out of commands and sub-negotiations, 0xFF doubled, option answers
// kept. No OS calls.
#include "link/telnet.h"

#include <cstring>

namespace ostrel_impl {
namespace {

enum telnet_mode : uint8_t { MODE_DATA, MODE_IAC, MODE_VERB, MODE_SB, MODE_SB_IAC };

// The option's slot among those the link asks for with WILL; -1 for any other.
int local_slot(uint8_t option) {
    return option == TELNET_BINARY ? 0 : option == TELNET_SGA ? 1 : option == TELNET_COM_PORT ? 2 : -1;
}

// The option's slot among those the link asks for with DO; -1 for any other.
int remote_slot(uint8_t option) {
    return option == TELNET_BINARY ? 0 : option == TELNET_SGA ? 1 : -1;
}

// Owes the server a refusal; one that does not fit waits for the server to ask again.
void owe(telnet_state *t, uint8_t verb, uint8_t option) {
    if (t->reply_length + 3 > sizeof t->reply) return;
    t->reply[t->reply_length++] = TELNET_IAC;
    t->reply[t->reply_length++] = verb;
    t->reply[t->reply_length++] = option;
}

// The server's WILL, WONT, DO or DONT for option. Options the link asked for are answered
// already, so their answers need none; any other is refused, and a refusal is never answered,
// so no two ends can loop.
void option_answer(telnet_state *t, uint8_t verb, uint8_t option) {
    const bool yes = verb == TELNET_WILL || verb == TELNET_DO;
    if (verb == TELNET_DO || verb == TELNET_DONT) {
        const int slot = local_slot(option);
        if (slot >= 0)
            t->local[slot] = yes ? TELNET_AGREED : TELNET_REFUSED;
        else if (yes)
            owe(t, TELNET_WONT, option);
        return;
    }
    const int slot = remote_slot(option);
    if (slot >= 0)
        t->remote[slot] = yes ? TELNET_AGREED : TELNET_REFUSED;
    else if (yes)
        owe(t, TELNET_DONT, option);
}

// A whole sub-negotiation: the server's acknowledgement of a COM-PORT command is kept; its
// notifications of line and modem state, and all else, are taken and ignored.
void sub_negotiation(telnet_state *t) {
    if (t->sb_too_long || t->sb_length < 3 || t->sb[0] != TELNET_COM_PORT) return;
    const uint8_t answer = t->sb[1];
    if (answer < COM_PORT_SERVER_BASE || answer >= COM_PORT_SERVER_BASE + COM_PORT_COMMANDS)
        return;
    const uint8_t command = static_cast<uint8_t>(answer - COM_PORT_SERVER_BASE);
    if (command == COM_PORT_SET_BAUDRATE) {
        if (t->sb_length < 6) return;
        t->baud_acked = static_cast<uint32_t>(t->sb[2]) << 24 | static_cast<uint32_t>(t->sb[3]) << 16 |
                        static_cast<uint32_t>(t->sb[4]) << 8 | t->sb[5];
    } else {
        t->value_acked[command] = t->sb[2];
    }
    t->acked |= 1u << command;
}

// Puts one byte into out, doubled when it is 0xFF.
uint32_t put_escaped(uint8_t *out, uint8_t byte) {
    out[0] = byte;
    if (byte != TELNET_IAC) return 1;
    out[1] = TELNET_IAC;
    return 2;
}

uint32_t command_head(uint8_t *out, uint8_t command) {
    out[0] = TELNET_IAC;
    out[1] = TELNET_SB;
    out[2] = TELNET_COM_PORT;
    out[3] = command;
    return 4;
}

uint32_t command_tail(uint8_t *out) {
    out[0] = TELNET_IAC;
    out[1] = TELNET_SE;
    return 2;
}

} // namespace

static_assert(TELNET_REPLY_SIZE % 3 == 0, "the refusals owed fill their room whole");

void telnet_reset(telnet_state *t) {
    std::memset(t, 0, sizeof *t);
    t->mode = MODE_DATA;
}

uint32_t telnet_opening(uint8_t *out) {
    const uint8_t opening[TELNET_OPENING_SIZE] = {
        TELNET_IAC, TELNET_WILL, TELNET_BINARY, TELNET_IAC, TELNET_DO,   TELNET_BINARY,
        TELNET_IAC, TELNET_WILL, TELNET_SGA,    TELNET_IAC, TELNET_DO,   TELNET_SGA,
        TELNET_IAC, TELNET_WILL, TELNET_COM_PORT};
    std::memcpy(out, opening, sizeof opening);
    return sizeof opening;
}

uint32_t telnet_command(uint8_t *out, uint8_t command, uint8_t value) {
    uint32_t n = command_head(out, command);
    n += put_escaped(out + n, value);
    return n + command_tail(out + n);
}

uint32_t telnet_command32(uint8_t *out, uint8_t command, uint32_t value) {
    uint32_t n = command_head(out, command);
    for (int shift = 24; shift >= 0; shift -= 8)
        n += put_escaped(out + n, static_cast<uint8_t>(value >> shift));
    return n + command_tail(out + n);
}

uint32_t telnet_decode(telnet_state *t, const uint8_t *in, uint32_t n, uint8_t *data) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t byte = in[i];
        switch (t->mode) {
        case MODE_DATA:
            if (byte == TELNET_IAC)
                t->mode = MODE_IAC;
            else
                data[out++] = byte;
            break;
        case MODE_IAC:
            if (byte == TELNET_IAC) {
                data[out++] = byte;
                t->mode = MODE_DATA;
            } else if (byte >= TELNET_WILL) {
                t->verb = byte;
                t->mode = MODE_VERB;
            } else if (byte == TELNET_SB) {
                t->sb_length = 0;
                t->sb_too_long = false;
                t->mode = MODE_SB;
            } else {
                // NOP, DM, GA and the other two-byte commands carry nothing for the link.
                t->mode = MODE_DATA;
            }
            break;
        case MODE_VERB:
            option_answer(t, t->verb, byte);
            t->mode = MODE_DATA;
            break;
        case MODE_SB:
            if (byte == TELNET_IAC) {
                t->mode = MODE_SB_IAC;
            } else if (t->sb_length < sizeof t->sb) {
                t->sb[t->sb_length++] = byte;
            } else {
                t->sb_too_long = true;
            }
            break;
        case MODE_SB_IAC:
            if (byte == TELNET_IAC) {
                // A doubled 0xFF inside a sub-negotiation is one byte of its value.
                if (t->sb_length < sizeof t->sb)
                    t->sb[t->sb_length++] = byte;
                else
                    t->sb_too_long = true;
                t->mode = MODE_SB;
            } else {
                // IAC SE ends it; any other command ends a malformed one, which is dropped.
                if (byte == TELNET_SE) sub_negotiation(t);
                t->mode = MODE_DATA;
            }
            break;
        }
    }
    return out;
}

uint32_t telnet_encode(const uint8_t *data, uint32_t n, uint8_t *out, uint32_t out_size,
                       uint32_t *taken) {
    uint32_t length = 0;
    uint32_t i = 0;
    for (; i < n; ++i) {
        const uint32_t need = data[i] == TELNET_IAC ? 2 : 1;
        if (length + need > out_size) break;
        length += put_escaped(out + length, data[i]);
    }
    *taken = i;
    return length;
}

} // namespace ostrel_impl
