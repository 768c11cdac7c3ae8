// The network link, socket://HOST:PORT (raw TCP) and rfc2217://HOST:PORT (Telnet with
// COM-PORT-OPTION), with a serial port's promises: a bounded open that says why it failed, what
// came before the open dropped, whole writes, a loss told once, wake-ups. The socket calls are
// the platform's (net_private.h).
#include "link/com_kinds.h"
#include "link/net_private.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ostrel_impl {
namespace {

using net_clock = std::chrono::steady_clock;

// A chunk of data is encoded for the wire in this much room.
constexpr uint32_t NET_ENCODE_CHUNK = 512;
static_assert(NET_ENCODE_CHUNK >= TELNET_ENCODED_MAX, "a chunk holds any one byte");

// Room for a reason the system or a server gives.
constexpr size_t NET_REASON_SIZE = COM_SERVER_TEXT_SIZE + 64;

int32_t ms_until(net_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - net_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left.count());
}

net_clock::time_point after(uint32_t ms) {
    return net_clock::now() + std::chrono::milliseconds(ms);
}

// Steady milliseconds, never 0 (0 marks "not so" in the link's record).
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               net_clock::now().time_since_epoch())
               .count() +
           1;
}

// Output went to the server: from now, something is owed back.
void went_out(com_link *link) {
    if (link->net_unanswered_ms == 0) link->net_unanswered_ms = now_ms();
}

// Whether the server's host went silent: the system says output waited
// COM_LOSS_SILENT_PEER_MS for an acknowledgement, or, where it does not say, output went out
// and nothing at all came back for as long. Two looks COM_LOSS_CHECK_MS apart must agree. A
// server that stopped reading still acknowledges, and is only a stalled panel. *waiting says
// whether output waits at all (a wait then looks again within COM_LOSS_CHECK_MS).
bool server_silent(com_link *link, bool *waiting) {
    int32_t acks = net_acks(link);
    const int64_t now = now_ms();
    if (acks == NET_ACKS_UNKNOWN)
        acks = link->net_unanswered_ms == 0 ? NET_ACKS_NONE
               : now - link->net_unanswered_ms >= COM_LOSS_SILENT_PEER_MS ? NET_ACKS_OVERDUE
                                                                         : NET_ACKS_WAITING;
    *waiting = acks != NET_ACKS_NONE;
    if (acks != NET_ACKS_OVERDUE) {
        link->net_overdue_ms = 0;
        return false;
    }
    if (link->net_overdue_ms == 0) link->net_overdue_ms = now;
    return now - link->net_overdue_ms >= COM_LOSS_CHECK_MS;
}

// The wait for ms (-1: no limit), cut to COM_LOSS_CHECK_MS while output waits.
int32_t look_within(int32_t ms, bool waiting) {
    if (!waiting) return ms;
    return ms < 0 || ms > static_cast<int32_t>(COM_LOSS_CHECK_MS) ? COM_LOSS_CHECK_MS : ms;
}

// What went of the refusals owed is dropped from them; their rest goes out next, ahead of
// anything else.
void owed_went(telnet_state *t, uint32_t n) {
    std::memmove(t->reply, t->reply + n, t->reply_length - n);
    t->reply_length -= n;
}

// Sends what the codec owes the server, as far as the socket takes it now: what went is never
// sent again, and a refusal the socket took in part is finished before any data goes. Never
// between the halves of a doubled data byte.
void send_owed(com_link *link) {
    telnet_state *t = &link->telnet;
    if (t->reply_length == 0 || link->iac_owed) return;
    const int32_t n = net_send(link, t->reply, t->reply_length);
    if (n <= 0) return;
    owed_went(t, static_cast<uint32_t>(n));
    went_out(link);
}

// What the server sent during the open, kept as text for a failed open's reason, and the
// reason itself.
struct open_state {
    char text[COM_SERVER_TEXT_SIZE];
    size_t length;
    bool text_done;
    char reason[NET_REASON_SIZE];
};

void keep_text(open_state *open, const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n && !open->text_done && open->length + 1 < sizeof open->text; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\r' || c == '\n') {
            // The first line is the text.
            open->text_done = open->length > 0;
            continue;
        }
        open->text[open->length++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    open->text[open->length] = '\0';
}

// The line the server sent, or otherwise what the system said.
const char *failed_because(open_state *open, const char *otherwise) {
    std::snprintf(open->reason, sizeof open->reason, "%s", open->length > 0 ? open->text : otherwise);
    return open->reason;
}

const char *system_reason(open_state *open) {
    char text[NET_REASON_SIZE];
    return failed_because(open, net_error_text(text, sizeof text));
}

// Reads what has arrived during the open. Data is stale and dropped (kept as text) unless
// keep_after_purge and it comes after the server acknowledged the purge: that is the panel's
// own and goes to the read-ahead, wherever the reads split the stream. 1 when bytes came, 0
// when none, -1 when the connection ended or failed (open->reason set). A server that closes
// over the opening it did not read may reset the connection; the line it sent first is still
// the reason.
int open_take_in(com_link *link, bool keep_after_purge, open_state *open) {
    uint8_t scratch[COM_QUEUE_SIZE];
    static_assert(sizeof scratch == sizeof link->rx_ahead, "a read fits the read-ahead");
    const uint32_t room = static_cast<uint32_t>(sizeof link->rx_ahead) - link->rx_ahead_end;
    // Data kept never overruns the read-ahead: a read takes no more than its room.
    const uint32_t most = keep_after_purge && room > 0 ? room : sizeof scratch;
    const int32_t n = net_recv(link, scratch, most);
    if (n == 0) {
        failed_because(open, "connection closed by the server");
        return -1;
    }
    if (n == NET_AGAIN) return 0;
    if (n < 0) {
        system_reason(open);
        return -1;
    }
    const uint32_t got = static_cast<uint32_t>(n);
    if (link->kind != COM_KIND_RFC2217) {
        keep_text(open, scratch, got);
        return 1;
    }
    // Up to the purge's acknowledgement, a byte at a time, the data is stale; the rest of the
    // read is the panel's.
    telnet_state *t = &link->telnet;
    const auto purged = [t, keep_after_purge] {
        return keep_after_purge && telnet_acked(t, COM_PORT_PURGE_DATA);
    };
    uint32_t at = 0;
    uint32_t stale = 0;
    for (; at < got && !purged(); ++at) stale += telnet_decode(t, scratch + at, 1, scratch + stale);
    keep_text(open, scratch, stale);
    if (at < got && room > 0)
        link->rx_ahead_end +=
            telnet_decode(t, scratch + at, got - at, link->rx_ahead + link->rx_ahead_end);
    send_owed(link);
    return 1;
}

// What the server had buffered comes soon after the connect; it is dropped until the line has
// been quiet a while.
const char *drop_until_quiet(com_link *link, open_state *open) {
    const net_clock::time_point limit = after(COM_PURGE_MAX_MS);
    net_clock::time_point quiet = after(COM_PURGE_QUIET_MS);
    for (;;) {
        const int32_t wait = std::min(ms_until(quiet), ms_until(limit));
        if (wait == 0) return nullptr;
        if (net_wait(link, WAKE_WATCH_READ, wait, false) != NET_READY) continue;
        const int took = open_take_in(link, false, open);
        if (took < 0) return open->reason;
        if (took > 0) quiet = after(COM_PURGE_QUIET_MS);
    }
}

// Sends all of bytes within the negotiation's bound; nullptr, or why not (the line a server
// sent before it closed the connection, when it sent one).
const char *open_send_all(com_link *link, const uint8_t *bytes, uint32_t n,
                          net_clock::time_point deadline, open_state *open) {
    uint32_t done = 0;
    while (done < n) {
        const int32_t sent = net_send(link, bytes + done, n - done);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
            continue;
        }
        if (sent == NET_FAILED) {
            system_reason(open);
            while (open_take_in(link, false, open) > 0) {
            }
            return open->reason;
        }
        if (ms_until(deadline) == 0) return failed_because(open, "the server takes nothing");
        net_wait(link, WAKE_WATCH_WRITE, ms_until(deadline), false);
    }
    return nullptr;
}

// Sends the refusals owed, then all of bytes, within the negotiation's bound; nullptr, or why
// not.
const char *open_send(com_link *link, const uint8_t *bytes, uint32_t n, open_state *open) {
    const net_clock::time_point deadline = after(COM_NEGOTIATION_TIMEOUT_MS);
    telnet_state *t = &link->telnet;
    if (t->reply_length > 0) {
        if (const char *failed = open_send_all(link, t->reply, t->reply_length, deadline, open))
            return failed;
        t->reply_length = 0;
    }
    return open_send_all(link, bytes, n, deadline, open);
}

// Takes in the server's bytes until done() or the negotiation's bound; false (open->reason
// set) when the connection ended or failed.
template <class Done> bool negotiate_until(com_link *link, Done done, open_state *open) {
    const net_clock::time_point deadline = after(COM_NEGOTIATION_TIMEOUT_MS);
    while (!done()) {
        const int32_t wait = ms_until(deadline);
        if (wait == 0) return true;
        if (net_wait(link, WAKE_WATCH_READ, wait, false) != NET_READY) continue;
        // Data after the purge's acknowledgement is the panel's; before it, stale.
        if (open_take_in(link, true, open) < 0) return false;
    }
    return true;
}

struct setting_row {
    uint8_t command;
    const char *what;
};
// The line's settings, then the purge, which goes last.
constexpr setting_row SETTINGS[] = {
    {COM_PORT_SET_BAUDRATE, "speed"},       {COM_PORT_SET_DATASIZE, "data size"},
    {COM_PORT_SET_PARITY, "parity"},        {COM_PORT_SET_STOPSIZE, "stop bits"},
    {COM_PORT_SET_CONTROL, "flow control"}, {COM_PORT_PURGE_DATA, "purge"},
};
constexpr size_t SETTINGS_COUNT = sizeof SETTINGS / sizeof SETTINGS[0];
static_assert(SETTINGS[SETTINGS_COUNT - 1].command == COM_PORT_PURGE_DATA, "the purge goes last");

// The value the link sends for a one-byte setting.
uint8_t setting_value(const com_link *link, uint8_t command) {
    switch (command) {
    case COM_PORT_SET_DATASIZE:
        return 8;
    case COM_PORT_SET_PARITY:
        return COM_PORT_PARITY_NONE;
    case COM_PORT_SET_STOPSIZE:
        return COM_PORT_STOPSIZE_1;
    case COM_PORT_SET_CONTROL:
        return link->config.xonxoff ? COM_PORT_CONTROL_XONXOFF : COM_PORT_CONTROL_NONE;
    default:
        return COM_PORT_PURGE_BOTH;
    }
}

// One warning line about the open of name, unless the open is quiet.
void warn(const com_link *link, bool quiet, const char *name, const char *what) {
    if (!quiet) trace_format(link->sink, COM_TRACE_WARNING, "Warning: %s: %s", name, what);
}

// What the server made of each setting: a warning for one left unacknowledged or taken as
// another value, and for BINARY or SUPPRESS-GO-AHEAD not agreed both ways.
void warn_of_settings(const com_link *link, bool quiet, const char *name) {
    const telnet_state *t = &link->telnet;
    char what[96];
    for (const setting_row &row : SETTINGS) {
        const uint8_t sent = setting_value(link, row.command);
        if (!telnet_acked(t, row.command)) {
            std::snprintf(what, sizeof what, "%s not acknowledged", row.what);
        } else if (row.command == COM_PORT_SET_BAUDRATE) {
            if (t->baud_acked == link->config.baud) continue;
            std::snprintf(what, sizeof what, "speed %lu acknowledged as %lu",
                          static_cast<unsigned long>(link->config.baud),
                          static_cast<unsigned long>(t->baud_acked));
        } else {
            if (t->value_acked[row.command] == sent) continue;
            std::snprintf(what, sizeof what, "%s %u acknowledged as %u", row.what, sent,
                          t->value_acked[row.command]);
        }
        warn(link, quiet, name, what);
    }
    const char *const options[2] = {"BINARY", "SUPPRESS-GO-AHEAD"};
    for (int i = 0; i < 2; ++i) {
        if (t->local[i] == TELNET_AGREED && t->remote[i] == TELNET_AGREED) continue;
        std::snprintf(what, sizeof what, "%s not agreed both ways", options[i]);
        warn(link, quiet, name, what);
    }
}

// RFC 2217: the options, then the line's settings, each acknowledgement awaited within a
// bound; then what the server had buffered is dropped until the line is quiet (ser2net sends
// it even after a purge it has acknowledged), and the purge clears the rest. What the server
// refuses or leaves unanswered is a warning, unless it is COM-PORT-OPTION itself; nullptr, or
// why the open fails.
const char *negotiate(com_link *link, const char *name, bool quiet, open_state *open) {
    telnet_state *t = &link->telnet;
    uint8_t out[TELNET_OPENING_SIZE + TELNET_COMMAND_SIZE * SETTINGS_COUNT];
    const uint32_t opening = telnet_opening(out);
    if (const char *failed = open_send(link, out, opening, open)) return failed;
    const auto answered = [t] { return t->local[2] != TELNET_UNANSWERED; };
    if (!negotiate_until(link, answered, open)) return open->reason;
    if (t->local[2] == TELNET_REFUSED) return "the server refuses COM-PORT-OPTION";
    if (t->local[2] == TELNET_UNANSWERED) return "no answer to the Telnet negotiation";
    // The settings together, their answers awaited together; then the purge alone.
    for (size_t first = 0; first < SETTINGS_COUNT;) {
        const size_t end = first == 0 ? SETTINGS_COUNT - 1 : SETTINGS_COUNT;
        uint32_t n = 0;
        for (size_t i = first; i < end; ++i)
            n += SETTINGS[i].command == COM_PORT_SET_BAUDRATE
                     ? telnet_command32(out + n, SETTINGS[i].command, link->config.baud)
                     : telnet_command(out + n, SETTINGS[i].command,
                                      setting_value(link, SETTINGS[i].command));
        if (const char *failed = open_send(link, out, n, open)) return failed;
        const auto acked = [t, first, end] {
            for (size_t i = first; i < end; ++i)
                if (!telnet_acked(t, SETTINGS[i].command)) return false;
            return true;
        };
        if (!negotiate_until(link, acked, open)) return open->reason;
        if (first == 0)
            if (const char *failed = drop_until_quiet(link, open)) return failed;
        first = end;
    }
    warn_of_settings(link, quiet, name);
    return nullptr;
}

void forget_ahead(com_link *link) {
    link->rx_ahead_pos = link->rx_ahead_end = 0;
}

// Hands out at most max_bytes of the bytes read ahead.
int32_t give(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    uint32_t n = link->rx_ahead_end - link->rx_ahead_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, link->rx_ahead + link->rx_ahead_pos, n);
    link->rx_ahead_pos += n;
    if (link->rx_ahead_pos == link->rx_ahead_end) forget_ahead(link);
    return static_cast<int32_t>(n);
}

int32_t lost_to_system(com_link *link) {
    char text[NET_REASON_SIZE];
    return com_lost(link, net_error_text(text, sizeof text));
}

// The loss of a server whose host went silent; 0.
int32_t lost_to_silence(com_link *link) {
    char text[NET_REASON_SIZE];
    return com_lost(link, net_timed_out_text(text, sizeof text));
}

// Reads what the socket holds into the read-ahead, the Telnet commands taken out; the data
// bytes it brought (0: none yet, or commands only), or -1 when the link is lost.
int32_t take_in(com_link *link) {
    const int32_t n = net_recv(link, link->rx_ahead, sizeof link->rx_ahead);
    if (n == NET_AGAIN) return 0;
    if (n <= 0) {
        if (n == 0)
            com_lost(link, "connection closed by the server");
        else
            lost_to_system(link);
        return -1;
    }
    // The server was heard: whatever went out before is answered.
    link->net_unanswered_ms = 0;
    uint32_t data = static_cast<uint32_t>(n);
    if (link->kind == COM_KIND_RFC2217) {
        data = telnet_decode(&link->telnet, link->rx_ahead, data, link->rx_ahead);
        send_owed(link);
    }
    link->rx_ahead_pos = 0;
    link->rx_ahead_end = data;
    return static_cast<int32_t>(data);
}

// Waits up to timeout_ms (-1: no limit) for data and hands out at most max_bytes of it. While
// output waits for the server, the wait looks in slices whether the server's host went silent.
int32_t read_within(com_link *link, uint8_t *buffer, uint32_t max_bytes, int32_t timeout_ms) {
    if (!link->is_open) return 0;
    if (com_has_ahead(link)) return give(link, buffer, max_bytes);
    bool waiting = false;
    if (timeout_ms == 0) {
        const int32_t n = take_in(link);
        if (n > 0) return give(link, buffer, max_bytes);
        if (n == 0 && server_silent(link, &waiting)) return lost_to_silence(link);
        return 0;
    }
    const net_clock::time_point deadline =
        timeout_ms > 0 ? after(static_cast<uint32_t>(timeout_ms)) : net_clock::time_point();
    for (;;) {
        if (server_silent(link, &waiting)) return lost_to_silence(link);
        const int32_t wait = timeout_ms < 0 ? -1 : ms_until(deadline);
        if (wait == 0) return 0;
        const int32_t waited = net_wait(link, WAKE_WATCH_READ, look_within(wait, waiting), true);
        if (waited == NET_WOKEN) return COM_WOKEN;
        if (waited == NET_WAIT_FAILED) return lost_to_system(link);
        if (waited != NET_READY) continue;
        const int32_t n = take_in(link);
        if (n < 0) return 0;
        if (n > 0) return give(link, buffer, max_bytes);
    }
}

// Sends bytes before the deadline; how many went. An error is the loss, told once, and so is a
// server whose host went silent; a wake-up while the server takes nothing ends it and sets
// *woken.
uint32_t send_within(com_link *link, const uint8_t *bytes, uint32_t n,
                     net_clock::time_point deadline, bool *woken) {
    uint32_t done = 0;
    bool waiting = false;
    if (link->is_open && server_silent(link, &waiting)) {
        lost_to_silence(link);
        return 0;
    }
    while (done < n && link->is_open) {
        const int32_t sent = net_send(link, bytes + done, n - done);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
            went_out(link);
            continue;
        }
        if (sent == NET_FAILED) {
            lost_to_system(link);
            break;
        }
        // The server takes no more now: wait for room until the time-out, with nothing left
        // in a console buffer meanwhile.
        trace_flush(link->sink);
        const int32_t wait = ms_until(deadline);
        if (wait == 0) break;
        const int32_t waited =
            net_wait(link, WAKE_WATCH_WRITE, look_within(wait, true), true);
        if (waited == NET_WOKEN) *woken = true;
        if (waited == NET_WOKEN || waited == NET_WAIT_FAILED) break;
        if (waited == NET_TIMED_OUT && server_silent(link, &waiting)) {
            lost_to_silence(link);
            break;
        }
    }
    return done;
}

} // namespace

int32_t net_open_port(com_link *link, const char *name, const com_address *address, bool quiet) {
    // Opening again first lets go of the link held so far, keeping what it sent.
    if (link->is_open) com_release(link);
    open_state open{};
    if (net_connect(link, address, COM_CONNECT_TIMEOUT_MS, open.reason, sizeof open.reason) != 0)
        return com_open_failed(link, name, open.reason, quiet);
    link->kind = address->kind;
    telnet_reset(&link->telnet);
    link->iac_owed = 0;
    link->net_unanswered_ms = link->net_overdue_ms = 0;
    forget_ahead(link);
    // What came before the open is not taken as an answer: an RFC 2217 server purges its
    // buffers, a raw one has what it held dropped. A server that answers with a line of its own
    // and closes the connection fails the open with that line.
    const char *failed = link->kind == COM_KIND_RFC2217 ? negotiate(link, name, quiet, &open)
                                                        : drop_until_quiet(link, &open);
    if (failed != nullptr) {
        char reason[NET_REASON_SIZE];
        std::snprintf(reason, sizeof reason, "%s", failed);
        net_close(link);
        link->kind = COM_KIND_SERIAL;
        forget_ahead(link);
        return com_open_failed(link, name, reason, quiet);
    }
    // What the open sent was answered by its end.
    link->net_unanswered_ms = link->net_overdue_ms = 0;
    link->is_open = 1;
    return 0;
}

int32_t net_lost(com_link *link, const char *reason) {
    link->is_open = 0;
    forget_ahead(link);
    net_close(link);
    return com_say_lost(link, reason);
}

void net_release(com_link *link) {
    if (!link->is_open) return;
    link->is_open = 0;
    forget_ahead(link);
    // The server takes what was sent: the end of the output is told, and what the server still
    // sends is read until it closes its side, for at most the handle's write time-out, so the
    // close does not reset the connection over unread bytes.
    trace_flush(link->sink);
    net_shutdown_send(link);
    const net_clock::time_point deadline = after(link->config.write_timeout_ms);
    uint8_t scratch[COM_QUEUE_SIZE];
    while (ms_until(deadline) > 0) {
        if (net_wait(link, WAKE_WATCH_READ, ms_until(deadline), false) != NET_READY) continue;
        const int32_t n = net_recv(link, scratch, sizeof scratch);
        if (n == 0 || n == NET_FAILED) break;
    }
    net_close(link);
}

int32_t net_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    return read_within(link, buffer, max_bytes, -1);
}

int32_t net_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms) {
    const int32_t wait = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
    return read_within(link, buffer, max_bytes, wait);
}

int32_t net_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken) {
    bool woken_here = false;
    if (woken == nullptr) woken = &woken_here;
    *woken = false;
    if (!link->is_open || length < 0) return 0;
    const net_clock::time_point deadline = after(timeout_ms);
    const uint32_t n = static_cast<uint32_t>(length);
    if (link->kind == COM_KIND_SOCKET)
        return static_cast<int32_t>(send_within(link, buffer, n, deadline, woken));
    // The second half of a doubled byte cut off before goes first; then the refusals owed,
    // whole, before any data.
    if (link->iac_owed) {
        const uint8_t iac = TELNET_IAC;
        if (send_within(link, &iac, 1, deadline, woken) != 1) return 0;
        link->iac_owed = 0;
    }
    telnet_state *t = &link->telnet;
    if (t->reply_length > 0) {
        owed_went(t, send_within(link, t->reply, t->reply_length, deadline, woken));
        if (t->reply_length > 0) return 0;
    }
    uint32_t done = 0;
    while (done < n && link->is_open && !*woken) {
        uint8_t wire[NET_ENCODE_CHUNK];
        uint32_t taken = 0;
        const uint32_t encoded = telnet_encode(buffer + done, n - done, wire, sizeof wire, &taken);
        const uint32_t sent = send_within(link, wire, encoded, deadline, woken);
        if (sent == encoded) {
            done += taken;
            continue;
        }
        // The data bytes whose encoding went out; a doubled byte cut in half counts as sent,
        // its second half owed to the next write.
        uint32_t on_wire = 0;
        for (uint32_t i = done; on_wire < sent; ++i) {
            on_wire += buffer[i] == TELNET_IAC ? 2 : 1;
            ++done;
        }
        if (on_wire > sent) link->iac_owed = 1;
        break;
    }
    return static_cast<int32_t>(done);
}

} // namespace ostrel_impl
