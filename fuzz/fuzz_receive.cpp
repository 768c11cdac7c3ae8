// Feeds arbitrary bytes, in chunks the input chooses, through the whole receive path over the
// scripted link, with queries in between, and checks every delivered event, every answer and
// every console line against a model built from the byte stream alone: events come out in the
// order they arrived and are dropped only when the queue has no room for them, and a reply
// answers a query only when all of it was read after the query line went out.
//
// Input: byte 0 seeds the choices, byte 1 is the largest chunk (0: the whole stream in one
// chunk), byte 2 the odds out of 256 that a turn is a query; the rest is what the panel sends.
//
// Built with OSTREL_FUZZ_TELNET (fuzz_telnet), the stream comes as an RFC 2217 server sends
// it: every 0xFF doubled, Telnet commands and sub-negotiations put in between, the wire cut in
// chunks anywhere; the Telnet codec takes them out before the receive path, and the same model
// must hold.
#include "link/com.h"
#include "link/telnet.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "panel/panel_private.h"
#include "tests/mem_com.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace ostrel_impl;

namespace {

// The default panel, which the panel operations work on.
ostrel_panel *const P = panel_default();

constexpr size_t LINE_MAX_CHARS = 63; // a received line holds at most this many characters
constexpr int MAX_QUERIES = 32;
constexpr const char *ORPHAN = "Warning: orphan query exists!";
constexpr const char *OVERRUN = "Error:msg queue overrun!";
constexpr const char *OVERFLOW = "Error: ctp_buf overflow! reset buf";
constexpr const char *FIELD_TOO_LONG = "Error: event field too long! drop event";
constexpr const char *FIFO_FULL = "Error: Fifo is full!";
constexpr const char *PORT_LOST = "Error: serial port lost: end of script";

// Everything the library prints lands here instead of the terminal.
std::string console;

ssize_t capture_write(void *, const char *bytes, size_t size) {
    console.append(bytes, size);
    return static_cast<ssize_t>(size);
}

void capture_stdout() {
    static FILE *capture = [] {
        cookie_io_functions_t io{nullptr, capture_write, nullptr, nullptr};
        FILE *f = fopencookie(nullptr, "w", io);
        if (f == nullptr) std::abort();
        std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
        return f;
    }();
    stdout = capture;
}

std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] void fail(const char *format, ...) {
    std::fprintf(stderr, "fuzz_receive: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

// One thing the assembler must produce from the stream: a non-empty line (as a text, cut at
// its first NUL like every later use of it) or an overflow of the line buffer.
struct item {
    bool overflow;
    std::string text;
    bool complete; // an overflow whose line has no end mark yet may be reported late
    size_t start;  // stream offset of the line's first byte
    size_t end;    // stream offset of its end mark, or of the byte that overflowed the buffer
};

bool observable(const item &it) {
    return it.overflow || it.text[0] == 'E' || it.text[0] == 'Q';
}

// Lines end at CR or LF; an empty line is no line; 64 characters without an end mark overflow
// the buffer, and everything up to and including the next end mark is thrown away.
std::vector<item> assemble(const uint8_t *data, size_t size) {
    std::vector<item> items;
    std::string line;
    size_t start = 0;
    bool skipping = false;
    for (size_t i = 0; i < size; ++i) {
        const bool end_mark = data[i] == '\r' || data[i] == '\n';
        if (skipping) {
            if (end_mark) {
                skipping = false;
                items.back().complete = true;
            }
            continue;
        }
        if (end_mark) {
            if (!line.empty()) items.push_back({false, std::string(line.c_str()), true, start, i});
            line.clear();
            continue;
        }
        if (line.empty()) start = i;
        line += static_cast<char>(data[i]);
        if (line.size() > LINE_MAX_CHARS) {
            items.push_back({true, std::string(), false, start, i});
            line.clear();
            skipping = true;
        }
    }
    return items;
}

struct event {
    std::string object, name, value;
};

// "object.name=value": the object ends at the first '.', the name at the first '=' after it;
// a missing separator leaves what follows it empty.
event split_event(const std::string &text) {
    event e;
    const size_t dot = text.find('.');
    e.object = text.substr(0, dot);
    if (dot == std::string::npos) return e;
    const size_t equals = text.find('=', dot + 1);
    e.name =
        text.substr(dot + 1, equals == std::string::npos ? std::string::npos : equals - dot - 1);
    if (equals != std::string::npos) e.value = text.substr(equals + 1);
    return e;
}

bool fits(const event &e) {
    return e.object.size() < PANEL_OBJECT_SIZE && e.name.size() < PANEL_NAME_SIZE &&
           e.value.size() < PANEL_VALUE_SIZE;
}

// A reply answers object.property when both names match exactly and its value fits.
bool answers(const std::string &text, const std::string &object, const std::string &property,
             std::string *value) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || text.compare(0, dot, object) != 0 || dot != object.size())
        return false;
    const size_t equals = text.find('=', dot + 1);
    if (equals == std::string::npos || equals - dot - 1 != property.size() ||
        text.compare(dot + 1, property.size(), property) != 0)
        return false;
    *value = text.substr(equals + 1);
    return value->size() < PANEL_VALUE_SIZE;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Room an event takes in the queue: its text after "E+" and a NUL.
size_t queue_cost(const std::string &line) {
    return line.size() - 2 + 1;
}

struct model {
    std::vector<item> items;
    size_t next = 0;                // the first item not yet seen on the console
    std::deque<std::string> queued; // event texts after "E+", oldest first
    size_t queued_bytes = 0;
    bool lost = false;

    const item &take_observable(const std::string &console_line) {
        while (next < items.size() && !observable(items[next]))
            ++next;
        if (next == items.size())
            fail("console shows \"%s\" but no such line is left in the stream",
                 shown(console_line).c_str());
        return items[next++];
    }

    // Every line that is complete in the stream has been taken in already.
    void check_nothing_complete_left(const char *when) const {
        for (size_t i = next; i < items.size(); ++i)
            if (observable(items[i]) && items[i].complete)
                fail("%s but \"%s\" (item %zu) was never taken in", when,
                     items[i].overflow ? "<overflow>" : shown(items[i].text).c_str(), i);
    }

    // Every line that was whole in the first `read` bytes of the stream has been taken in.
    void check_taken_in_before(size_t read, const char *when) const {
        for (size_t i = next; i < items.size(); ++i)
            if (observable(items[i]) && items[i].end < read)
                fail("%s but \"%s\" (item %zu), read before it, was not taken in", when,
                     items[i].overflow ? "<overflow>" : shown(items[i].text).c_str(), i);
    }

    void dequeue() {
        queued_bytes -= queued.front().size() + 1;
        queued.pop_front();
    }
};

struct call {
    explicit call(bool is_query) : query(is_query) {}
    bool query;
    std::string object, property; // the query's target
    size_t read_when_sent = 0;    // stream bytes read when the query line was written
    bool traced = false;          // the query's "<-" line has been seen
    bool answered = false;
    char answer_status = 0;
    std::string answer_value;
    bool timed_out = false;
};

std::vector<std::string> take_console() {
    std::fflush(stdout);
    if (!console.empty() && console.back() != '\n')
        fail("console output does not end in a newline: \"%s\"", shown(console).c_str());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < console.size()) {
        const size_t end = console.find('\n', start);
        lines.push_back(console.substr(start, end - start));
        start = end + 1;
    }
    console.clear();
    return lines;
}

// Walks the console lines printed by one call in order and checks each against the model.
void check_console(model &m, call &c) {
    const std::vector<std::string> lines = take_console();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &t = lines[i];
        if (c.answered || c.timed_out)
            fail("\"%s\" printed after the query ended", shown(t).c_str());
        if (starts_with(t, "->")) {
            const std::string line = t.substr(2);
            const item &it = m.take_observable(t);
            if (it.overflow || it.text != line)
                fail("traced \"%s\" but the next line received was \"%s\"", shown(line).c_str(),
                     it.overflow ? "<overflow>" : shown(it.text).c_str());
            if (line[0] == 'E' && line[1] == '+') {
                if (m.queued_bytes + queue_cost(line) > MSG_QUEUE_SIZE)
                    fail("event \"%s\" queued with %zu bytes of the queue taken",
                         shown(line).c_str(), m.queued_bytes);
                m.queued.push_back(line.substr(2));
                m.queued_bytes += queue_cost(line);
            } else if (line[0] == 'Q') {
                std::string value;
                const std::string reply = line.size() > 2 ? line.substr(2) : std::string();
                // Only a reply read wholly after the query line went out may answer it.
                const bool fresh = c.traced && it.start >= c.read_when_sent;
                if (c.query && fresh && answers(reply, c.object, c.property, &value)) {
                    c.answered = true;
                    c.answer_status = line[1];
                    c.answer_value = value;
                } else {
                    if (i + 1 == lines.size() || lines[i + 1] != ORPHAN)
                        fail("reply \"%s\" answers nothing but was not warned about",
                             shown(line).c_str());
                    ++i;
                }
            }
        } else if (t == OVERRUN) {
            const item &it = m.take_observable(t);
            if (it.overflow || !starts_with(it.text, "E+"))
                fail("queue overrun reported for \"%s\", which is no event",
                     it.overflow ? "<overflow>" : shown(it.text).c_str());
            if (m.queued_bytes + queue_cost(it.text) <= MSG_QUEUE_SIZE)
                fail("queue overrun reported for \"%s\" with %zu bytes of the queue taken",
                     shown(it.text).c_str(), m.queued_bytes);
        } else if (t == OVERFLOW) {
            if (!m.take_observable(t).overflow)
                fail("line buffer overflow reported, but the line was short");
        } else if (t == FIELD_TOO_LONG) {
            if (c.query || m.queued.empty() || fits(split_event(m.queued.front())))
                fail("event dropped as too long, but the oldest queued one is \"%s\"",
                     m.queued.empty() ? "<none>" : shown(m.queued.front()).c_str());
            m.dequeue();
        } else if (t == PORT_LOST) {
            if (m.lost) fail("port lost twice");
            m.lost = true;
            m.check_nothing_complete_left("the port was read once the stream was over");
        } else if (c.query && !c.traced && t == "<-" + c.object + "." + c.property + "?") {
            // What had been read by then was taken in before the line went out.
            c.traced = true;
            m.check_taken_in_before(c.read_when_sent, "the query line went out");
        } else if (c.query && t == "Error: query " + c.object + "." + c.property + "? timed out") {
            c.timed_out = true;
        } else if (t == FIFO_FULL) {
            fail("the ring lost a byte");
        } else {
            fail("unexpected console line \"%s\"", shown(t).c_str());
        }
    }
    if (c.query && c.read_when_sent != SIZE_MAX && !c.traced)
        fail("query %s.%s not traced", shown(c.object).c_str(), shown(c.property).c_str());
}

struct rng {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
};

#ifdef OSTREL_FUZZ_TELNET
// The stream as a Telnet server carries it, with commands the rng chooses between its bytes.
std::vector<uint8_t> telnet_carry(const uint8_t *stream, size_t length, rng &r) {
    std::vector<uint8_t> wire;
    const auto escaped = [&wire](uint8_t byte) {
        wire.push_back(byte);
        if (byte == TELNET_IAC) wire.push_back(byte);
    };
    for (size_t i = 0; i <= length; ++i) {
        while (r.next() % 8 == 0) {
            const uint32_t pick = r.next();
            wire.push_back(TELNET_IAC);
            switch (pick % 4) {
            case 0: // an option, asked for or not
                wire.push_back(static_cast<uint8_t>(TELNET_WILL + (pick >> 2) % 4));
                wire.push_back(static_cast<uint8_t>((pick >> 4) % 50));
                break;
            case 1: // a two-byte command
                wire.push_back(static_cast<uint8_t>(241 + (pick >> 2) % 9));
                break;
            default: { // a sub-negotiation: an acknowledgement, a notification, or long
                wire.push_back(TELNET_SB);
                const uint32_t size = pick % 4 == 2 ? 2 + (pick >> 2) % 6 : (pick >> 2) % 80;
                for (uint32_t k = 0; k < size; ++k)
                    escaped(k == 0 ? TELNET_COM_PORT : static_cast<uint8_t>(r.next()));
                wire.push_back(TELNET_IAC);
                wire.push_back(TELNET_SE);
            }
            }
        }
        if (i < length) escaped(stream[i]);
    }
    return wire;
}
#endif

// Output buffers of exactly the sizes callers provide, so that any write past one is caught.
struct buffers {
    char *object = new char[PANEL_OBJECT_SIZE];
    char *name = new char[PANEL_NAME_SIZE];
    char *value = new char[PANEL_VALUE_SIZE];
    buffers() { scrub(); }
    ~buffers() {
        delete[] object;
        delete[] name;
        delete[] value;
    }
    void scrub() {
        std::memset(object, '#', PANEL_OBJECT_SIZE);
        std::memset(name, '#', PANEL_NAME_SIZE);
        std::memset(value, '#', PANEL_VALUE_SIZE);
    }
};

size_t bounded_length(const char *text, size_t size, const char *what) {
    const void *nul = std::memchr(text, '\0', size);
    if (nul == nullptr) fail("%s holds no NUL within its %zu bytes", what, size);
    return static_cast<size_t>(static_cast<const char *>(nul) - text);
}

int32_t poll_once(model &m, buffers &b) {
    call c(false);
    const uint32_t wire_before = mem_com.wire_length;
    b.scrub();
    const int32_t result = panel_poll_event(b.object, b.name, b.value);
    check_console(m, c);
    if (mem_com.wire_length != wire_before) fail("an event poll wrote to the port");
    if (result != 0) {
        if (result != -1) fail("panel_poll_event returned %d", result);
        if (!m.queued.empty())
            fail("poll returned nothing while \"%s\" was queued", shown(m.queued.front()).c_str());
        return result;
    }
    bounded_length(b.object, PANEL_OBJECT_SIZE, "delivered object");
    bounded_length(b.name, PANEL_NAME_SIZE, "delivered name");
    bounded_length(b.value, PANEL_VALUE_SIZE, "delivered value");
    if (m.queued.empty())
        fail("delivered %s.%s=%s, which was never received as an event line",
             shown(b.object).c_str(), shown(b.name).c_str(), shown(b.value).c_str());
    const event e = split_event(m.queued.front());
    if (!fits(e) || e.object != b.object || e.name != b.name || e.value != b.value)
        fail("delivered %s.%s=%s, but the oldest queued event is \"%s\"", shown(b.object).c_str(),
             shown(b.name).c_str(), shown(b.value).c_str(), shown(m.queued.front()).c_str());
    m.dequeue();
    return result;
}

// A query for the next reply still to come, most of the time, so that answers happen.
void pick_target(const model &m, rng &r, call &c) {
    c.object = "a1";
    c.property = "value";
    if (r.next() % 4 == 0) return;
    for (size_t i = m.next; i < m.items.size(); ++i) {
        const item &it = m.items[i];
        if (it.overflow || it.text[0] != 'Q' || it.text.size() < 2) continue;
        const std::string reply = it.text.substr(2);
        const size_t dot = reply.find('.');
        const size_t equals = dot == std::string::npos ? dot : reply.find('=', dot + 1);
        if (equals == std::string::npos) return;
        c.object = reply.substr(0, dot);
        c.property = reply.substr(dot + 1, equals - dot - 1);
        return;
    }
}

void query_once(model &m, buffers &b, rng &r) {
    call c(true);
    pick_target(m, r, c);
    const bool open_before = panel_is_open() != 0;
    const uint32_t wire_before = mem_com.wire_length;
    const uint32_t writes_before = mem_com.writes;
    b.scrub();
    const int32_t result = panel_query(c.object.c_str(), c.property.c_str(), b.value);
    c.read_when_sent = mem_com.writes != writes_before ? mem_com.read_pos_at_write : SIZE_MAX;
    check_console(m, c);
    const std::string sent(reinterpret_cast<const char *>(mem_com.wire) + wire_before,
                           mem_com.wire_length - wire_before);
    const std::string expected = open_before ? c.object + "." + c.property + "?\r" : "";
    if (sent != expected)
        fail("query wrote \"%s\", expected \"%s\"", shown(sent).c_str(), shown(expected).c_str());
    const std::string value(b.value, bounded_length(b.value, PANEL_VALUE_SIZE, "query value"));
    if (c.answered) {
        if (result != (c.answer_status == '+' ? 0 : -1) || value != c.answer_value)
            fail("query %s.%s answered by status '%s' value \"%s\" gave %d with \"%s\"",
                 shown(c.object).c_str(), shown(c.property).c_str(),
                 shown(std::string(1, c.answer_status)).c_str(), shown(c.answer_value).c_str(),
                 result, shown(value).c_str());
        return;
    }
    if (result != -1 || !value.empty())
        fail("unanswered query %s.%s gave %d with \"%s\"", shown(c.object).c_str(),
             shown(c.property).c_str(), result, shown(value).c_str());
    if (!c.timed_out && panel_is_open())
        fail("unanswered query %s.%s ended without a time-out while the port is open",
             shown(c.object).c_str(), shown(c.property).c_str());
}

// Fresh library and link state for each input, without wiping the link's large buffers.
void reset_state() {
    mem_com.chunks = mem_com.next_chunk = mem_com.read_pos = mem_com.arrived = 0;
    mem_com.wire_length = mem_com.writes = mem_com.reads = mem_com.timed_reads = 0;
    mem_com.read_pos_at_write = mem_com.write_room = 0;
    mem_com.stall_writes = 0;
    mem_com.refuse_open = 0;
    mem_com.lose_when_empty = 1;
    mem_com.sleep_on_timeout = 0;
    com_init(&P->link, &P->sink);
    fifo_reset(&P->rx);
    ctp_reset(&P->ctp);
    msg_reset(&P->msg);
    panel_reset(P);
    console.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    capture_stdout();
    reset_state();
    const uint8_t seed = size > 0 ? data[0] : 0;
    const uint8_t largest_chunk = size > 1 ? data[1] : 0;
    const uint8_t query_odds = size > 2 ? data[2] : 0;
    const uint8_t *stream = data + (size < 3 ? size : 3);
    const size_t length = size < 3 ? 0 : size - 3;
    if (length > MEM_COM_SCRIPT_SIZE) return 0;

    rng r{0x9e3779b97f4a7c15ull ^
          (uint64_t{seed} << 16 | uint64_t{largest_chunk} << 8 | query_odds)};
#ifdef OSTREL_FUZZ_TELNET
    const std::vector<uint8_t> wire = telnet_carry(stream, length, r);
    std::vector<uint8_t> decoded(wire.size() + 1);
    telnet_state telnet;
    telnet_reset(&telnet);
    size_t carried = 0;
    for (size_t at = 0; at < wire.size();) {
        size_t n = largest_chunk == 0 ? wire.size() - at : 1 + r.next() % largest_chunk;
        if (n > wire.size() - at) n = wire.size() - at;
        const uint32_t got =
            telnet_decode(&telnet, wire.data() + at, static_cast<uint32_t>(n), decoded.data());
        if (telnet.reply_length > TELNET_REPLY_SIZE || telnet.sb_length > TELNET_SB_SIZE)
            fail("the codec's state ran past its room");
        if (got > 0) mem_com_script(decoded.data(), got);
        carried += got;
        at += n;
    }
    if (carried != length) fail("the codec gave %zu data bytes of %zu", carried, length);
#else
    for (size_t at = 0; at < length;) {
        size_t n = largest_chunk == 0 ? length - at : 1 + r.next() % largest_chunk;
        if (n > length - at) n = length - at;
        mem_com_script(stream + at, n);
        at += n;
    }
#endif

    model m;
    m.items = assemble(stream, length);
    buffers b;

    if (panel_start() != 0) fail("panel_start failed on the scripted link");
    call start(false);
    check_console(m, start);

    // Each poll takes a byte, a line or an event, so the stream is used up within this bound.
    const size_t max_polls = 3 * length + 64;
    size_t polls = 0;
    int queries = 0;
    for (;;) {
        if (query_odds != 0 && queries < MAX_QUERIES && r.next() % 256 < query_odds) {
            ++queries;
            query_once(m, b, r);
            continue;
        }
        if (++polls > max_polls)
            fail("no end after %zu polls of a %zu-byte stream", max_polls, length);
        // The session is over once the port is gone and nothing is left to take.
        if (poll_once(m, b) != 0 && !panel_is_open() && fifo_count(&P->rx) == 0) break;
    }

    if (!m.lost) fail("the scripted port was never lost");
    m.check_nothing_complete_left("the session ended");
    for (size_t i = m.next; i < m.items.size(); ++i)
        if (observable(m.items[i]))
            fail("\"%s\" (item %zu) never showed on the console",
                 m.items[i].overflow ? "<overflow>" : shown(m.items[i].text).c_str(), i);
    uint32_t counts[4] = {};
    for (const item &it : m.items) {
        if (it.overflow || it.text[0] != 'C') continue;
        const char status = it.text.size() > 1 ? it.text[1] : '\0';
        ++counts[status == '+' ? 0 : status == '-' ? 1 : status == '?' ? 2 : 3];
    }
    for (int i = 0; i < 4; ++i)
        if (counts[i] != P->msg.status_counts[i])
            fail("status tally %d is %u, the stream holds %u such lines", i,
                 P->msg.status_counts[i], counts[i]);
    return 0;
}
