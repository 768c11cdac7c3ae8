// The network link through the handle, against scripted servers on the loopback: the purge at
// open, lines both ways, the loss told once and the redial, wake-ups, the open's bounds and its
// reasons, and what RFC 2217 warns about.
#include "link/com.h"
#include "panel/ostrel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <netdb.h>
#include <sched.h>
#include <sys/wait.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A socket that takes only a few bytes a send, as a stingy network stack may: the link's sends
// to the server on port cut_port take at most send_most bytes each (0: as many as the system
// takes). Every other socket, the servers' own among them, is left alone.
std::atomic<int> send_most{0};
std::atomic<int> cut_port{0};

extern "C" ssize_t send(int fd, const void *bytes, size_t n, int flags) {
    if (send_most > 0 && n > static_cast<size_t>(send_most.load())) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
            peer.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port) == cut_port)
            n = static_cast<size_t>(send_most.load());
    }
    return syscall(SYS_sendto, fd, bytes, n, flags, nullptr, 0);
}

// A name with two addresses, for the link's connect to try in turn: two_address_name resolves
// to 127.0.0.1 at first_port, then at second_port. Every other name resolves as the system does.
const char TWO_ADDRESS_NAME[] = "two-addresses.ostrel-i26.test";
std::atomic<int> first_port{0};
std::atomic<int> second_port{0};

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **found) {
    using real_fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::strcmp(node, TWO_ADDRESS_NAME) != 0)
        return real(node, service, hints, found);
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_family = AF_INET;
    numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *first = nullptr, *second = nullptr;
    if (real("127.0.0.1", std::to_string(first_port).c_str(), &numeric, &first) != 0) return EAI_FAIL;
    if (real("127.0.0.1", std::to_string(second_port).c_str(), &numeric, &second) != 0) {
        freeaddrinfo(first);
        return EAI_FAIL;
    }
    addrinfo *last = first;
    while (last->ai_next != nullptr) last = last->ai_next;
    last->ai_next = second;
    *found = first;
    return 0;
}

namespace {

using steady = std::chrono::steady_clock;

// A listening socket on a free loopback port; each accepted client is handed to a script run
// in a thread of its own.
struct server {
    int listener = -1;
    int port = 0;
    std::thread runner;

    // receive_buffer: the accepted clients' receive buffer (0: the system's); backlog: how many
    // connections may wait to be accepted.
    explicit server(int receive_buffer = 0, int backlog = 4) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, backlog);
        socklen_t length = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~server() {
        if (runner.joinable()) runner.join();
        close(listener);
    }
    // Accepts clients, each handed to script, for as many as there are scripts.
    void serve(std::vector<std::function<void(int)>> scripts) {
        runner = std::thread([this, scripts] {
            for (const auto &script : scripts) {
                pollfd pfd{listener, POLLIN, 0};
                if (poll(&pfd, 1, 10000) <= 0) return;
                const int client = accept(listener, nullptr, nullptr);
                script(client);
                close(client);
            }
        });
    }
    std::string url(const char *scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
};

void put(int fd, const std::string &bytes) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads until text holds until, or the seconds pass.
std::string read_until(int fd, const std::string &until, int seconds = 5) {
    std::string got;
    const steady::time_point end = steady::now() + std::chrono::seconds(seconds);
    while (got.find(until) == std::string::npos && steady::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

struct traced {
    std::vector<std::string> lines;
};

void keep_line(void *user, ostrel_trace_kind, const char *line, size_t length) {
    static_cast<traced *>(user)->lines.emplace_back(line, length);
}

ostrel_panel *make(const std::string &device, traced *trace, uint32_t baud = 115200) {
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = device.c_str();
    options.baud = baud;
    ostrel_panel *p = nullptr;
    EXPECT_EQ(ostrel_new(&p, &options), OSTREL_OK);
    if (trace != nullptr) ostrel_set_trace(p, keep_line, trace);
    return p;
}

struct event {
    char object[64], name[64], value[512];
};

int poll_event(ostrel_panel *p, event *e, uint32_t ms) {
    return ostrel_poll(p, e->object, sizeof e->object, e->name, sizeof e->name, e->value,
                       sizeof e->value, ms);
}

const std::string IAC = "\xff";

TEST(NetLink, RawLinkDropsWhatCameBeforeAndCarriesLinesUntilTheLossThenRedials) {
    server s;
    std::atomic<bool> line_ok{false};
    s.serve({[&](int c) {
                 put(c, "E+stale.clicked=1\r\n"); // buffered before the open: not an answer
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
                 put(c, "E+b1.clicked=1\r\n");
                 line_ok = read_until(c, "\r") == "e1.text=\"a\xff" "b\"\r";
             },
             [&](int c) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
                 put(c, "E+b2.clicked=1\r\n");
                 read_until(c, "never");
             }});
    traced trace;
    ostrel_panel *p = make(s.url("socket"), &trace);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
    // The descriptor is the socket, with Nagle off.
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(getsockopt(ostrel_fd(p), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_EQ(nodelay, 1);
    int keepalive = 0;
    getsockopt(ostrel_fd(p), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
    EXPECT_EQ(keepalive, 1);
    event e;
    ASSERT_EQ(poll_event(p, &e, 3000), OSTREL_OK);
    EXPECT_STREQ(e.object, "b1");
    EXPECT_EQ(ostrel_set(p, "e1", "text", "\"a\xff" "b\""), OSTREL_OK);
    // The server reads the line, then closes: the loss, told once.
    EXPECT_EQ(poll_event(p, &e, 5000), OSTREL_LOST);
    EXPECT_EQ(ostrel_is_open(p), 0);
    EXPECT_EQ(poll_event(p, &e, 0), OSTREL_NOT_OPEN);
    EXPECT_TRUE(line_ok);
    int lost = 0;
    for (const std::string &line : trace.lines)
        if (line == "Error: serial port lost: connection closed by the server") ++lost;
    EXPECT_EQ(lost, 1);
    ASSERT_EQ(ostrel_reopen(p, 3000), OSTREL_OK);
    ASSERT_EQ(poll_event(p, &e, 3000), OSTREL_OK);
    EXPECT_STREQ(e.object, "b2");
    ostrel_free(p);
}

TEST(NetLink, AWakeUpEndsAWaitOnTheSocket) {
    server s;
    s.serve({[](int c) { read_until(c, "never"); }});
    ostrel_panel *p = make(s.url("socket"), nullptr);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    std::thread waker([p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ostrel_wake(p);
    });
    event e;
    const steady::time_point begun = steady::now();
    EXPECT_EQ(poll_event(p, &e, 20000), OSTREL_WOKEN);
    EXPECT_LT(steady::now() - begun, std::chrono::seconds(5));
    waker.join();
    ostrel_close(p);
    ostrel_free(p);
}

// A server that never closes its side is given the handle's write time-out to take what was
// sent, short or long, as a serial device is.
TEST(NetLink, CloseWaitsTheHandlesWriteTimeOutForTheServer) {
    for (const uint32_t write_timeout : {200u, 2500u}) {
        SCOPED_TRACE("write time-out " + std::to_string(write_timeout) + " ms");
        server s;
        s.serve({[write_timeout](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(write_timeout + 1000));
        }});
        ostrel_options options;
        ostrel_options_init(&options);
        const std::string device = s.url("socket");
        options.device = device.c_str();
        options.write_timeout_ms = write_timeout;
        ostrel_panel *p = nullptr;
        ASSERT_EQ(ostrel_new(&p, &options), OSTREL_OK);
        ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
        const steady::time_point begun = steady::now();
        ostrel_close(p);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begun).count();
        ostrel_free(p);
        EXPECT_GE(took, write_timeout - 20);
        EXPECT_LT(took, write_timeout + 700);
    }
}

TEST(NetLink, MalformedNamesAreBadArgumentsThatSayWhichPart) {
    const struct {
        const char *name;
        const char *part;
    } cases[] = {{"socket://127.0.0.1", "missing :PORT"},
                 {"rfc2217://:7000", "missing host"},
                 {"socket://host:70000", "bad port"},
                 {"socket://[::1:7000", "bad IPv6 address"},
                 {"telnet://host:23", "unknown kind of link"}};
    for (const auto &c : cases) {
        traced trace;
        ostrel_panel *p = make(c.name, &trace);
        // A reopen first says so at once, without a word, rather than trying for its whole time.
        const steady::time_point begun = steady::now();
        EXPECT_EQ(ostrel_reopen(p, 3000), OSTREL_BAD_ARGUMENT) << c.name;
        EXPECT_LT(steady::now() - begun, std::chrono::milliseconds(1500));
        EXPECT_EQ(trace.lines.size(), 0u);
        EXPECT_EQ(ostrel_open(p), OSTREL_BAD_ARGUMENT) << c.name;
        EXPECT_NE(std::strstr(ostrel_os_error(p), c.part), nullptr) << ostrel_os_error(p);
        ASSERT_EQ(trace.lines.size(), 1u);
        EXPECT_EQ(trace.lines[0].rfind(std::string("Error: cannot open serial port ") + c.name, 0), 0u);
        // The handle keeps its name, and each try says the same.
        EXPECT_EQ(ostrel_reopen(p, 100), OSTREL_BAD_ARGUMENT);
        EXPECT_EQ(ostrel_open(p), OSTREL_BAD_ARGUMENT) << c.name;
        EXPECT_NE(std::strstr(ostrel_os_error(p), c.part), nullptr) << ostrel_os_error(p);
        ostrel_free(p);
    }
}

TEST(NetLink, OpenFailsWithTheReasonWithinItsBound) {
    int port = 0;
    {
        server gone; // a port that nothing listens on once it is closed
        port = gone.port;
    }
    const struct {
        std::string device;
        std::function<void(int)> script; // null: no server
        const char *reason;
        int at_least_ms, at_most_ms;
    } cases[] = {
        {"socket://127.0.0.1:" + std::to_string(port), nullptr, "Connection refused", 0, 2000},
        {"rfc2217", [](int c) { read_until(c, "never"); }, "no answer to the Telnet negotiation",
         900, 4000},
        {"socket", [](int c) { put(c, "Port already in use\r\n"); }, "Port already in use", 0, 2000},
        {"rfc2217", [](int c) { put(c, "Port already in use\r\n"); }, "Port already in use", 0, 2000},
        {"rfc2217", [](int c) { put(c, IAC + "\xfe" + "," + "text after"); read_until(c, "never"); },
         "the server refuses COM-PORT-OPTION", 0, 2000},
    };
    for (const auto &c : cases) {
        server s;
        std::string device = c.device;
        if (c.script) {
            s.serve({c.script});
            device = s.url(c.device.c_str());
        }
        ostrel_panel *p = make(device, nullptr);
        const steady::time_point begun = steady::now();
        EXPECT_EQ(ostrel_open(p), OSTREL_OPEN_FAILED) << device;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begun).count();
        EXPECT_STREQ(ostrel_os_error(p), c.reason);
        EXPECT_GE(ms, c.at_least_ms) << c.reason;
        EXPECT_LE(ms, c.at_most_ms) << c.reason;
        ostrel_free(p);
        if (c.script) shutdown(s.listener, SHUT_RDWR);
    }
}

// An RFC 2217 server that agrees to COM-PORT-OPTION and acknowledges each setting but flow
// control, the speed as another; then sends data with commands and doubled 0xFF in it.
TEST(NetLink, Rfc2217WarnsOfWhatTheServerDidNotTakeAndCarriesFFBothWays) {
    server s;
    std::string settings, line;
    s.serve({[&](int c) {
        put(c, IAC + "\xfd," + IAC + "\xfb" + std::string(1, '\0') + IAC + "\xfd" + std::string(1, '\0') +
                   IAC + "\xfb\x03" + IAC + "\xfd\x03");
        settings = read_until(c, IAC + "\xfa,\x05\x01" + IAC + "\xf0");
        const std::string ack = IAC + "\xfa,";
        const std::string end = IAC + "\xf0";
        put(c, ack + "e" + std::string("\x00\x00\x4b\x00", 4) + end + ack + "f\x08" + end + ack +
                   "g\x01" + end + ack + "h\x01" + end);
        // Stale: sent before the purge, which comes once the settings are answered.
        put(c, "Q+a1.value=stale\r\n");
        settings += read_until(c, IAC + "\xfa,\x0c\x03" + IAC + "\xf0");
        put(c, ack + "p\x03" + end);
        line = read_until(c, "a1.value?\r");
        put(c, "Q+a1.value=x" + IAC + IAC + IAC + "\xfa,k\x30" + IAC + "\xf0" + "y\r\n");
        put(c, IAC + "\xfb\x01"); // WILL ECHO: refused
        line += read_until(c, "y\r");
        read_until(c, "never");
    }});
    traced trace;
    ostrel_panel *p = make(s.url("rfc2217"), &trace, 9600);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
    const std::string name = s.url("rfc2217");
    std::vector<std::string> warnings;
    for (const std::string &l : trace.lines)
        if (l.rfind("Warning:", 0) == 0) warnings.push_back(l);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Warning: " + name + ": speed 9600 acknowledged as 19200",
                            "Warning: " + name + ": flow control not acknowledged"}));
    // 9600 8N1, no flow control, both buffers purged.
    EXPECT_NE(settings.find(IAC + "\xfa,\x01" + std::string("\x00\x00\x25\x80", 4) + IAC + "\xf0"),
              std::string::npos);
    EXPECT_NE(settings.find(IAC + "\xfa,\x05\x01" + IAC + "\xf0"), std::string::npos);
    char value[64];
    EXPECT_EQ(ostrel_query(p, "a1", "value", value, sizeof value), OSTREL_OK);
    EXPECT_STREQ(value, "x\xffy");
    EXPECT_EQ(ostrel_set(p, "e1", "text", value), OSTREL_OK);
    ostrel_close(p);
    ostrel_free(p);
    s.runner.join();
    // The refusal of ECHO may go ahead of the line; the line's 0xFF goes doubled.
    EXPECT_NE(line.find("a1.value?\r"), std::string::npos);
    EXPECT_NE(line.find("e1.text=x" + IAC + IAC + "y\r"), std::string::npos) << line;
}

// The server's side of an RFC 2217 open that agrees to everything: the options, each setting
// acknowledged as sent (115200 8N1, no flow control), then the purge, its acknowledgement
// followed by after_purge in the same send. first goes ahead of the options; what the link sent
// is returned.
std::string agree_rfc2217(int c, const std::string &first, const std::string &after_purge) {
    put(c, first + IAC + "\xfd," + IAC + "\xfb" + std::string(1, '\0') + IAC + "\xfd" +
               std::string(1, '\0') + IAC + "\xfb\x03" + IAC + "\xfd\x03");
    std::string got = read_until(c, IAC + "\xfa,\x05\x01" + IAC + "\xf0");
    const std::string ack = IAC + "\xfa,";
    const std::string end = IAC + "\xf0";
    put(c, ack + "e" + std::string("\x00\x01\xc2\x00", 4) + end + ack + "f\x08" + end + ack + "g\x01" +
               end + ack + "h\x01" + end + ack + "i\x01" + end);
    got += read_until(c, IAC + "\xfa,\x0c\x03" + IAC + "\xf0");
    put(c, ack + "p\x03" + end + after_purge);
    return got;
}

// What a server read from the link, taken apart strictly: the options refused (DONT and WONT
// commands, whole), and the data. Any other command, or one cut into by data, is a fault.
struct server_view {
    std::string refused; // verb and option of each refusal, two bytes each
    std::string data;
    std::string faults;
};

server_view take_apart(const std::string &wire) {
    server_view v;
    bool settings = true; // the open's opening and settings come first
    for (size_t i = 0; i < wire.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(wire[i]);
        if (c != 0xff) {
            v.data += wire[i];
            continue;
        }
        const uint8_t verb = i + 1 < wire.size() ? static_cast<uint8_t>(wire[i + 1]) : 0;
        if (verb == 0xff) {
            v.data += wire[i];
            ++i;
        } else if (verb == 0xfa) { // a sub-negotiation of the open: up to IAC SE
            const size_t end = wire.find(IAC + "\xf0", i);
            if (end == std::string::npos || !settings) v.faults += "stray SB at " + std::to_string(i) + ";";
            i = end == std::string::npos ? wire.size() : end + 1;
        } else if (verb >= 0xfb && i + 2 < wire.size() && static_cast<uint8_t>(wire[i + 2]) != 0xff) {
            const uint8_t option = static_cast<uint8_t>(wire[i + 2]);
            const bool ours = option == 0 || option == 3 || option == 44;
            if (verb == 0xfc || verb == 0xfe)
                v.refused += wire.substr(i + 1, 2);
            else if (!ours || !settings)
                v.faults += "stray WILL/DO at " + std::to_string(i) + ";";
            i += 2;
        } else {
            v.faults += "broken command at " + std::to_string(i) + ";";
        }
        if (!v.data.empty()) settings = false;
    }
    return v;
}

// Sends the socket takes in part: the refusals the server is owed (during the open and while
// lines go out) and the lines, doubled 0xFF among them, all reach it whole, each once.
TEST(NetLink, Rfc2217SendsTakenInPartAreFinishedNeitherRepeatedNorSkipped) {
    for (const int most : {2, 4}) {
        SCOPED_TRACE("the socket takes " + std::to_string(most) + " bytes a send");
        server s;
        constexpr int LINES = 30;
        std::string wire;
        std::string asked; // the refusals the server asks for, as it expects them
        s.serve({[&](int c) {
            // Two options the link does not use, asked for before the open's answers.
            wire = agree_rfc2217(c, IAC + "\xfb\x01" + IAC + "\xfd\x18", "");
            for (int i = 0; i < LINES; ++i) {
                const char option = static_cast<char>(100 + i);
                put(c, IAC + (i % 2 ? "\xfd" : "\xfb") + std::string(1, option) + "E+b1.clicked=" +
                           std::to_string(i) + "\r\n");
                wire += read_until(c, "=" + std::to_string(i) + "\"\r");
            }
            wire += read_until(c, "never");
        }});
        for (int i = 0; i < LINES; ++i)
            asked += std::string(i % 2 ? "\xfc" : "\xfe") + static_cast<char>(100 + i);
        cut_port = s.port;
        send_most = most;
        ostrel_panel *p = make(s.url("rfc2217"), nullptr);
        ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
        std::string sent;
        for (int i = 0; i < LINES; ++i) {
            event e;
            ASSERT_EQ(poll_event(p, &e, 5000), OSTREL_OK) << i;
            const std::string value = "\"" + std::string(i % 3 ? "" : "\xff") + "x=" + e.value + "\"";
            ASSERT_EQ(ostrel_set(p, "e1", "text", value.c_str()), OSTREL_OK) << i;
            sent += "e1.text=" + value + "\r";
        }
        ostrel_close(p);
        ostrel_free(p);
        send_most = 0;
        s.runner.join();
        const server_view v = take_apart(wire);
        EXPECT_EQ(v.faults, "");
        EXPECT_EQ(v.data, sent);
        EXPECT_EQ(v.refused, std::string("\xfe\x01\xfc\x18", 4) + asked);
    }
}

// The panel's event in the same read as the purge's acknowledgement is the panel's, not stale.
TEST(NetLink, Rfc2217KeepsDataInTheSameReadAsThePurgesAcknowledgement) {
    server s;
    s.serve({[](int c) {
        agree_rfc2217(c, "", "E+b1.clicked=1\r\n");
        read_until(c, "never");
    }});
    ostrel_panel *p = make(s.url("rfc2217"), nullptr);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
    event e;
    ASSERT_EQ(poll_event(p, &e, 2000), OSTREL_OK);
    EXPECT_STREQ(e.object, "b1");
    ostrel_close(p);
    ostrel_free(p);
}

// A wake-up while a reopen's network open is under way: the open runs to its end, the reopen
// says OSTREL_WOKEN, and the next wait is not ended by the same wake-up.
TEST(NetLink, AReopenWokenDuringANetworkOpenSaysSoAndTheWakeUpEndsThere) {
    server s;
    s.serve({[](int c) {
        // Stale bytes for 400 ms keep the open dropping them.
        for (int i = 0; i < 8; ++i) {
            put(c, "E+stale.clicked=1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        read_until(c, "never");
    }});
    ostrel_panel *p = make(s.url("socket"), nullptr);
    std::thread waker([p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ostrel_wake(p);
    });
    EXPECT_EQ(ostrel_reopen(p, 3000), OSTREL_WOKEN);
    waker.join();
    EXPECT_EQ(ostrel_is_open(p), 1);
    event e;
    EXPECT_EQ(poll_event(p, &e, 300), OSTREL_TIMEOUT) << "the wake-up outlived the reopen";
    ostrel_close(p);
    ostrel_free(p);
}

// The default panel's com_open_device says -1 for every failure, a malformed name's too.
TEST(NetLink, ComOpenDeviceIsMinusOneForAMalformedName) {
    EXPECT_EQ(com_open_device("socket://host"), -1);
    EXPECT_EQ(com_open_device("telnet://host:23"), -1);
}

// A live server that stops reading for 25 s (its window closes, it still acknowledges) is a
// stalled panel: lines are not sent within the write time-out meanwhile, nothing is lost and no
// loss is told, and every line that reaches it once it reads again is whole.
TEST(NetLink, AServerThatStopsReadingIsAStalledPanelNotALostOne) {
    server s(4096);
    std::atomic<bool> stop{false};
    std::string wire;
    s.serve({[&](int c) {
        wire = read_until(c, "=\"0 ");
        std::this_thread::sleep_for(std::chrono::seconds(25)); // reads nothing
        wire += read_until(c, "last\"\r", 30);
        stop = true;
        read_until(c, "never");
    }});
    traced trace;
    ostrel_panel *p = make(s.url("socket"), &trace);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK) << ostrel_os_error(p);
    const std::string padding(200, 'x');
    std::vector<std::string> asked;
    int not_sent = 0;
    const steady::time_point begun = steady::now();
    for (int i = 0; steady::now() - begun < std::chrono::seconds(27); ++i) {
        const std::string value = "\"" + std::to_string(i) + " " + padding + "\"";
        const int sent = ostrel_set(p, "e1", "text", value.c_str());
        ASSERT_TRUE(sent == OSTREL_OK || sent == OSTREL_NOT_SENT) << ostrel_strerror(sent);
        asked.push_back("e1.text=" + value);
        if (sent == OSTREL_NOT_SENT) ++not_sent;
    }
    EXPECT_GT(not_sent, 0) << "the server never stalled the link";
    // Once it reads again, the next line goes out.
    const steady::time_point resumed = steady::now();
    int last = OSTREL_NOT_SENT;
    while (last != OSTREL_OK && steady::now() - resumed < std::chrono::seconds(20))
        last = ostrel_set(p, "e1", "text", "\"last\"");
    EXPECT_EQ(last, OSTREL_OK);
    asked.push_back("e1.text=\"last\"");
    EXPECT_EQ(ostrel_is_open(p), 1);
    const steady::time_point waited = steady::now();
    while (!stop && steady::now() - waited < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown(s.listener, SHUT_RDWR);
    ostrel_close(p);
    ostrel_free(p);
    s.runner.join();
    for (const std::string &line : trace.lines)
        EXPECT_EQ(line.find("lost"), std::string::npos) << line;
    // Every line on the wire is one that was asked for, whole, in order.
    size_t at = 0, next = 0;
    int lines = 0;
    for (size_t end; (end = wire.find('\r', at)) != std::string::npos; at = end + 1, ++lines) {
        const std::string line = wire.substr(at, end - at);
        while (next < asked.size() && asked[next] != line) ++next;
        ASSERT_LT(next, asked.size()) << "not a line asked for, or out of order: " << line.substr(0, 40);
        ++next;
    }
    EXPECT_EQ(at, wire.size()) << "a piece of a line after the last one";
    const std::string last_line = "e1.text=\"last\"\r";
    EXPECT_EQ(wire.substr(wire.size() - last_line.size()), last_line);
    EXPECT_GT(lines, 10);
}

// A name whose first address never answers (its SYNs are dropped: a listener whose queue is
// full) and whose second does: the connect tries the second within its bound, for an open and a
// reopen alike.
TEST(NetLink, ANameWhoseFirstAddressIsDeadOpensOnTheNext) {
    server dead(0, 0);
    const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(dead.port));
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&a), sizeof a), 0); // fills the queue
    server live;
    live.serve({[](int c) { read_until(c, "a\r"); }, [](int c) { read_until(c, "b\r"); }});
    first_port = dead.port;
    second_port = live.port;
    const std::string name = "socket://" + std::string(TWO_ADDRESS_NAME) + ":1";
    ostrel_panel *p = make(name, nullptr);
    for (const bool reopen : {false, true}) {
        const steady::time_point begun = steady::now();
        const int opened = reopen ? ostrel_reopen(p, 0) : ostrel_open(p);
        EXPECT_EQ(opened, OSTREL_OK) << ostrel_os_error(p) << (reopen ? " (reopen)" : " (open)");
        EXPECT_LT(steady::now() - begun, std::chrono::milliseconds(3500));
        EXPECT_EQ(ostrel_set(p, "e1", "text", reopen ? "b" : "a"), OSTREL_OK);
        ostrel_close(p);
    }
    ostrel_free(p);
    close(queued);
}

// In a network namespace of its own (root only), a server whose host stops answering: its
// packets are dropped, so the line the host sends is never acknowledged. The loss is told after
// about 10 s. The child process runs the case and says how it went by its exit status.
TEST(NetLink, AServerWhoseHostGoesSilentIsTheLoss) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (std::system("ip link set lo up") != 0) _exit(77);
        server s;
        s.serve({[](int c) { read_until(c, "never"); }});
        ostrel_panel *p = make(s.url("socket"), nullptr);
        if (ostrel_open(p) != OSTREL_OK) _exit(2);
        if (ostrel_set(p, "e1", "text", "\"before\"") != OSTREL_OK) _exit(3);
        const std::string drop = "nft add table inet ostrel_i26 && "
                                 "nft add chain inet ostrel_i26 out '{ type filter hook output priority 0; }' && "
                                 "nft add rule inet ostrel_i26 out tcp sport " + std::to_string(s.port) + " drop";
        if (std::system(drop.c_str()) != 0) _exit(77);
        const steady::time_point begun = steady::now();
        int result = OSTREL_OK;
        for (int i = 0; result != OSTREL_LOST && steady::now() - begun < std::chrono::seconds(25); ++i) {
            result = ostrel_set(p, "e1", "text", ("\"" + std::to_string(i) + "\"").c_str());
            if (result == OSTREL_LOST) break;
            event e;
            result = poll_event(p, &e, 500);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begun).count();
        std::fprintf(stderr, "result %s after %lld ms: %s\n", ostrel_strerror(result),
                     static_cast<long long>(took), ostrel_os_error(p));
        const bool ok = result == OSTREL_LOST && took >= 9000 && took < 20000 &&
                        std::strcmp(ostrel_os_error(p), std::strerror(ETIMEDOUT)) == 0;
        shutdown(s.listener, SHUT_RDWR);
        ostrel_free(p);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with nftables here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
