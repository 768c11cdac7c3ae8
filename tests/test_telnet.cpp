// The Telnet codec: data out of commands and sub-negotiations with the input split at every
// offset, refusals owed for options the link does not use, COM-PORT acknowledgements kept,
// 0xFF doubled on the way out.
#include "link/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel_impl;

namespace {

using bytes = std::vector<uint8_t>;

// Taking the left side by value lets chains such as cmd(...) + text(...) + cmd(...) move each
// intermediate result along, copying only the right side.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// Decodes input cut once at every offset (and at two offsets around each byte), checking that
// every cut gives the same data and state as the whole.
bytes decode_all_ways(const bytes &input, telnet_state *whole) {
    telnet_reset(whole);
    // Decoded data is never longer than its input, since a data byte costs at least one input
    // byte, so a buffer of the input's size is enough.
    bytes out(input.size());
    out.resize(telnet_decode(whole, input.data(), static_cast<uint32_t>(input.size()), out.data()));
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        // Starting second at cut makes the middle part empty on the first pass, which is the plain
        // single cut. A 10-byte input gets all 66 pairs; above 32 bytes the second cut moves in
        // steps of 7 to keep the run short.
        for (size_t second = cut; second <= input.size(); second += input.size() > 32 ? 7 : 1) {
            telnet_state t;
            // One state lives through all three calls: a command cut in the middle can only be
            // finished from what it remembers.
            telnet_reset(&t);
            bytes got(input.size());
            uint32_t n = 0;
            const size_t parts[3] = {cut, second, input.size()};
            size_t from = 0;
            for (size_t to : parts) {
                // Each part's data lands behind the data of the parts before it. Parts may be
                // empty, so the decoder is also called with length 0.
                n += telnet_decode(&t, input.data() + from, static_cast<uint32_t>(to - from),
                                   got.data() + n);
                from = to;
            }
            got.resize(n);
            EXPECT_EQ(got, out) << "cut at " << cut << " and " << second;
            EXPECT_EQ(t.acked, whole->acked);
            EXPECT_EQ(t.baud_acked, whole->baud_acked);
            EXPECT_EQ(bytes(t.reply, t.reply + t.reply_length),
                      bytes(whole->reply, whole->reply + whole->reply_length));
        }
    }
    return out;
}

const bytes IAC = {TELNET_IAC};
bytes cmd(uint8_t verb, uint8_t option) {
    return {TELNET_IAC, verb, option};
}
// The payload goes in as given, so a 0xFF inside it must already be doubled by the caller; a
// single 0xFF before 0xF0 would read as the closing IAC SE.
bytes sb(const bytes &payload) {
    return bytes{TELNET_IAC, TELNET_SB} + payload + bytes{TELNET_IAC, TELNET_SE};
}

struct decode_case {
    const char *name;
    bytes input;
    bytes data;
    bytes owed;
};

// WILL 1 is owed DONT 1 and DO 24 is owed WONT 24, while DONT and WONT are owed nothing, as
// answering refusals could keep both ends replying forever. SGA and BINARY are options the link
// uses, so they add no refusal either.
TEST(TelnetDecode, TakesCommandsOutOfTheDataWhereverTheReadsSplitThem) {
    const decode_case cases[] = {
        {"plain data", text("E+b1.clicked=1\r\n"), text("E+b1.clicked=1\r\n"), {}},
        {"doubled 0xFF is one data byte", text("Q+a1.value=x") + bytes{255, 255} + text("y\r\n"),
         text("Q+a1.value=x") + bytes{255} + text("y\r\n"), {}},
        {"options around the data",
         cmd(TELNET_WILL, TELNET_SGA) + text("C+") + cmd(TELNET_DO, TELNET_BINARY) + text("\r\n"),
         text("C+\r\n"), {}},
        {"unknown options refused, refusals not answered",
         cmd(TELNET_WILL, 1) + cmd(TELNET_DO, 24) + cmd(TELNET_DONT, 1) + cmd(TELNET_WONT, 5) +
             text("x"),
         text("x"), cmd(TELNET_DONT, 1) + cmd(TELNET_WONT, 24)},
        {"two-byte commands dropped", bytes{255, 241, 'a', 255, 249, 'b', 255, 242}, text("ab"), {}},
        {"notifications taken and ignored",
         text("a") + sb({44, 106, 0x10}) + sb({44, 107, 0x30}) + text("b"), text("ab"), {}},
        {"sub-negotiation holding 0xFF and SE bytes",
         sb({44, 101, 0x00, 0x00, 0xFF, 0xFF, 0xF0}) + text("z"), text("z"), {}},
        {"long sub-negotiation skipped whole", sb(bytes(100, 7)) + text("k"), text("k"), {}},
        {"malformed sub-negotiation ended by a command", bytes{255, 250, 44, 1, 255, 241} + text("m"),
         text("m"), {}},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        telnet_state t;
        EXPECT_EQ(decode_all_ways(c.input, &t), c.data);
        // Reads the state that the uncut decode left in t, so it has to follow the decode_all_ways
        // call.
        EXPECT_EQ(bytes(t.reply, t.reply + t.reply_length), c.owed);
    }
}

TEST(TelnetDecode, KeepsTheServersAnswersAndAcknowledgements) {
    // Acknowledgements carry the command number plus 100: baud rate goes out as 1 and comes back
    // as 101. Its value is four bytes, high byte first, so 00 00 25 80 is 0x2580, or 9600.
    const bytes input = cmd(TELNET_DO, TELNET_COM_PORT) + cmd(TELNET_DO, TELNET_BINARY) +
                        cmd(TELNET_WILL, TELNET_BINARY) + cmd(TELNET_DONT, TELNET_SGA) +
                        sb({44, 101, 0x00, 0x00, 0x25, 0x80}) + sb({44, 102, 8}) +
                        sb({44, 105, 1}) + sb({44, 112, 3}) + text("E+p.value=1\r\n");
    telnet_state t;
    EXPECT_EQ(decode_all_ways(input, &t), text("E+p.value=1\r\n"));
    // DO and DONT settle the local side, WILL and WONT the remote side. Index 0 is BINARY, 1 is
    // SGA and 2 is COM-PORT; remote[1] stays unanswered because no WILL or WONT for SGA arrives.
    EXPECT_EQ(t.local[2], TELNET_AGREED);
    EXPECT_EQ(t.local[0], TELNET_AGREED);
    EXPECT_EQ(t.remote[0], TELNET_AGREED);
    EXPECT_EQ(t.local[1], TELNET_REFUSED);
    EXPECT_EQ(t.remote[1], TELNET_UNANSWERED);
    EXPECT_EQ(t.baud_acked, 9600u);
    EXPECT_TRUE(telnet_acked(&t, COM_PORT_SET_BAUDRATE));
    EXPECT_TRUE(telnet_acked(&t, COM_PORT_SET_DATASIZE));
    EXPECT_EQ(t.value_acked[COM_PORT_SET_DATASIZE], 8);
    EXPECT_TRUE(telnet_acked(&t, COM_PORT_SET_CONTROL));
    EXPECT_TRUE(telnet_acked(&t, COM_PORT_PURGE_DATA));
    EXPECT_FALSE(telnet_acked(&t, COM_PORT_SET_PARITY));
    EXPECT_TRUE(t.reply_length == 0) << "options the link asked for need no answer";
}

TEST(TelnetDecode, OwesNoMoreRefusalsThanItsRoomHolds) {
    telnet_state t;
    telnet_reset(&t);
    bytes input;
    // 200 offers would owe 600 bytes of refusals at 3 bytes each, so the check below holds only
    // while TELNET_REPLY_SIZE is no larger than that.
    for (int i = 0; i < 200; ++i) input = input + cmd(TELNET_WILL, 1);
    bytes out(input.size());
    EXPECT_EQ(telnet_decode(&t, input.data(), static_cast<uint32_t>(input.size()), out.data()), 0u);
    EXPECT_EQ(t.reply_length, TELNET_REPLY_SIZE);
}

TEST(TelnetEncode, DoublesEveryFFAndStopsBeforeAByteThatDoesNotFit) {
    const bytes data = text("e1.text=") + bytes{0xFF, 'a', 0xFF} + text("\r");
    uint8_t out[64];
    uint32_t taken = 0;
    const uint32_t n = telnet_encode(data.data(), static_cast<uint32_t>(data.size()), out,
                                     sizeof out, &taken);
    const bytes doubled = text("e1.text=") + bytes{0xFF, 0xFF, 'a', 0xFF, 0xFF} + text("\r");
    EXPECT_EQ(bytes(out, out + n), doubled);
    // taken counts input bytes and the return value output bytes: here 12 taken become 14 written.
    EXPECT_EQ(taken, data.size());
    // Room for "x" and one half of the doubled byte only: the 0xFF waits whole.
    const bytes two = {'x', 0xFF};
    EXPECT_EQ(telnet_encode(two.data(), 2, out, 2, &taken), 1u);
    EXPECT_EQ(taken, 1u);
    // Encoded and decoded again, data comes back as it was.
    telnet_state t;
    telnet_reset(&t);
    // Decodes in place: the inner encode fills out before the decoder starts, and output never
    // overtakes the input still to be read.
    const uint32_t back = telnet_decode(&t, out, telnet_encode(data.data(), static_cast<uint32_t>(data.size()), out, sizeof out, &taken), out);
    EXPECT_EQ(bytes(out, out + back), data);
}

TEST(TelnetEncode, CommandsCarryTheirValuesEscaped) {
    uint8_t out[TELNET_COMMAND_SIZE];
    uint32_t n = telnet_command32(out, COM_PORT_SET_BAUDRATE, 115200);
    // 115200 is 0x0001C200, sent high byte first. The extra parentheses keep the macro from
    // splitting the braced list at its commas.
    EXPECT_EQ(bytes(out, out + n), (bytes{255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}));
    // Both outer bytes are 0xFF and get doubled, so the four value bytes take six and the whole
    // command 12.
    n = telnet_command32(out, COM_PORT_SET_BAUDRATE, 0xFF0000FFu);
    EXPECT_EQ(bytes(out, out + n),
              (bytes{255, 250, 44, 1, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 255, 240}));
    n = telnet_command(out, COM_PORT_SET_CONTROL, COM_PORT_CONTROL_XONXOFF);
    EXPECT_EQ(bytes(out, out + n), (bytes{255, 250, 44, 5, 2, 255, 240}));
    uint8_t opening[TELNET_OPENING_SIZE];
    EXPECT_EQ(telnet_opening(opening), TELNET_OPENING_SIZE);
    EXPECT_EQ(bytes(opening, opening + 3), cmd(TELNET_WILL, TELNET_BINARY));
}

} // namespace
