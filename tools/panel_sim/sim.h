// The simulator's state in one record, and the calls its files share.
#pragma once

#include "tools/panel_sim/sim_panel.h"

#include <chrono>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

using Clock = std::chrono::steady_clock;

constexpr int EXIT_FAILED = 1; // an expectation failed
constexpr int EXIT_USAGE = 2;  // bad command line or script
constexpr int EXIT_SETUP = 3;  // no pty, unreadable file, ...
constexpr int EXIT_INTERRUPTED = 130;

// A host that has flushed its port at open is taken as ready once no flush follows for this long.
constexpr auto OPEN_SETTLE = std::chrono::milliseconds(50);
// A host that opened the device without a flush (a serial server on raw TCP) is taken as ready
// after this long: it may still be dropping what it takes for stale.
constexpr auto OPEN_SETTLE_UNFLUSHED = std::chrono::milliseconds(600);
constexpr auto STOP_GRACE = std::chrono::milliseconds(5000);
// Before the host is stopped, its traffic must have paused this long, so that what it printed
// after its last line on the wire has reached its console (it flushes before it waits).
constexpr auto STOP_QUIET = std::chrono::milliseconds(300);
constexpr auto STOP_QUIET_LIMIT = std::chrono::milliseconds(3000);
// Of a line from the host, on the wire or its console, this many bytes are kept and shown; the
// rest of a longer one is counted.
constexpr size_t LINE_KEEP = 4096;
// Bytes the panel holds for a host that does not take them; past this a page's action is refused
// and the panel's answers are dropped (counted, and said in the log).
constexpr size_t OUT_QUEUE_MAX = 64u << 10;
// A host whose port has taken none of the bytes that wait for it for this long does not read it.
constexpr auto HOST_DEAF_TIME = std::chrono::milliseconds(1000);
// Lines kept for what may still look at them, at most so many and so many bytes (each line
// counted with LINE_OVERHEAD besides its own); past either the oldest go, counted.
constexpr size_t LINES_KEPT_MAX = 1u << 18;
constexpr size_t LINES_KEPT_BYTES = 32u << 20;
constexpr size_t LINE_OVERHEAD = 32;
static_assert(OUT_QUEUE_MAX > LINE_KEEP && LINES_KEPT_BYTES > LINES_KEPT_MAX / 64 * LINE_KEEP / 64,
              "the bounds leave room for whole lines");

// A line being gathered: its first LINE_KEEP bytes and the count of all of them.
struct line_part {
    std::string kept;
    size_t length = 0;
};

struct options {
    std::vector<std::string> scripts;
    int timeout_ms = 2000;
    int open_timeout_ms = 30000;
    std::string eol = "\r\n";
    bool strict = false;
    bool serve = false;
    bool pass_device = true;
    bool quiet = false;
    std::string link;
    std::string expect_console;
    std::string expect_stderr;
    std::string write_console;
    std::vector<std::string> program;
    std::string layout = "ostrel"; // a built-in layout's name or a layout file
    bool web = false;              // serve the view in a browser
    std::string web_address = "127.0.0.1";
    int web_port = 0;
    std::vector<std::string> web_allow; // hosts that need no token beyond loopback
    std::string images; // the folder the view's pictures come from
    bool tcp = false;   // the panel on a TCP port of its own instead of a pty
    std::string tcp_address = "127.0.0.1";
    int tcp_port = 0;
};

// Lines kept for what may still look at them: the expectations, from the cursor on, or, when
// whole, a comparison of all of them at the end. Lines that went unkept are counted, never
// skipped untold.
struct line_list {
    const char *name = "lines"; // what they are, in the log
    std::deque<std::string> kept;
    size_t first = 0;    // the number of kept.front(); first + kept.size() lines came so far
    size_t cursor = 0;   // the number of the next line an expectation looks at
    size_t bytes = 0;    // of the lines kept, with LINE_OVERHEAD each
    bool whole = false;  // every line is kept for the end, not only those from the cursor on
    bool watched = true; // false: nothing will look at them any more, and none is kept
    bool told = false;   // the log has said that lines go unkept
    size_t count() const { return first + kept.size(); }
};

// One output stream of the host: bytes split into lines.
struct console {
    int fd = -1;
    line_part partial;
    line_list lines;
};

struct host_program {
    pid_t pid = -1;
    bool running = false;
    bool exited = false;
    bool stopped_by_us = false;
    bool exit_checked = false;
    int status = 0;
    console out;
    console err;
};

struct script_source {
    std::string name;
    int fd = -1;
    bool terminal = false;
    bool regular = false; // a file, whose reads never wait
    std::string buffer;
    bool eof = false;
    int line_no = 0;
};

struct web_view;

struct simulator {
    options opt;
    int master = -1;
    int slave = -1;
    std::string tty;        // the slave's path
    bool closed = false;    // the panel's end of the pty is gone
    bool unplugged = false; // ... and so is the link to it
    bool linked = false;    // the --link path is our link to the slave
    bool flush_seen = false;
    Clock::time_point last_flush;
    int listener = -1;      // --tcp: the listening socket; master is the host's connection
    int open_watch = -1;    // inotify: the slave's path opened by another program
    bool open_seen = false;
    Clock::time_point last_open;
    Clock::time_point last_traffic; // the host's last bytes on the wire or its console
    bool host_spoke = false;
    line_part host_partial;
    line_list host_lines;
    std::string out_queue;
    unsigned long long out_gone = 0; // bytes of out_queue written to the host or lost, all told
    bool out_waiting = false;        // bytes wait that the port did not take
    Clock::time_point out_progress;  // since when, or when the port last took some
    size_t answers_dropped = 0; // the panel's answers not queued for a host that did not read
    sim_panel panel;
    host_program host;
    int signal_pipe[2] = {-1, -1};
    bool interrupted = false;
    int failures = 0;
    std::string where; // script position of the running command
    bool bursting = false;
    std::string burst_bytes;
    std::vector<std::string> burst_shown;
    int timeout_ms = 2000;
    web_view *web = nullptr; // the browser view, while --web serves it
};

extern simulator sim;

enum class outcome { ok, failed, bad };

// ---- messages and the wait loop (sim_loop.cpp)

// Prints one line of the simulator's own output at once.
void say(const std::string &text);
// Shows a line of traffic, unless quiet.
void traffic(const char *label, const std::string &text);
// Shows a note of the simulator, unless quiet.
void info(const std::string &text);
// Counts and shows a failed expectation, with the script position.
void fail(const std::string &text);
// Bytes shown readably between double quotes.
std::string quoted(const std::string &bytes);
// "status N" or "signal NAME" for a wait status.
std::string describe_status(int status);
// The signal handler: wakes the loop through the signal pipe.
void on_signal(int number);
// Sets O_NONBLOCK on fd.
void set_nonblocking(int fd);
// Waits until something happens (at most until deadline) and handles it; watch_ready tells
// whether watch_fd became readable.
void pump(Clock::time_point deadline, int watch_fd = -1, bool *watch_ready = nullptr);
// The time ms milliseconds from now.
Clock::time_point after_ms(int ms);

// Answers the host until done() holds; false when the deadline or an interrupt came first.
template <class Done> bool serve_until(Done done, Clock::time_point deadline) {
    for (;;) {
        if (done()) return true;
        if (sim.interrupted || Clock::now() >= deadline) return false;
        pump(deadline);
    }
}

// ---- the wire (sim_wire.cpp)

// Opens a pty pair in raw mode and packet mode; false (with why) when it cannot.
bool open_pty(std::string *error);
// Makes the --link path a symbolic link to the slave; false (with why) when it cannot.
bool make_link(std::string *error);
// Removes the --link path if it is our link.
void remove_link();
// The path the host is given: the --link path when there is one, else the slave's.
const std::string &device_path();
// Writes what is queued for the host as far as the pty takes it.
void flush_out();
// Drops what is queued for the host (its port has gone).
void drop_out();
// True when bytes have waited for the host for HOST_DEAF_TIME and its port took none of them.
bool host_deaf();
// Reads what the host sent: its lines and its flushes.
void master_read();
// Takes the opens of the slave's path that the watch saw.
void open_watch_read();
// True once the host has opened its port (it spoke, or its flushes have settled).
bool host_ready();
// Waits for the host to open its port; false (with a failure) when it did not in time.
bool ensure_host_ready();
// Adds bytes to a line being gathered; the log says so when the line passes LINE_KEEP (whose
// names the line).
void line_add(line_part *line, const char *bytes, size_t n, const char *whose);
// The gathered line as kept, its whole length in *length; the next one starts empty.
std::string line_take(line_part *line, size_t *length);
// Tells in the log that a line (whose) of length bytes is shown cut, when it is.
void line_cut_note(const char *whose, size_t length);
// Keeps a line while something may look at it; past the bounds the oldest go, counted.
void lines_add(line_list *list, std::string line);
// Lines that went unkept before the cursor reached them; the cursor moves past them.
size_t lines_gap(line_list *list);
// The next line for an expectation; false when none has come yet, or lines_gap has a gap to tell.
bool lines_next(line_list *list, std::string *line);
// Moves the cursor past every line that has come.
void lines_pass(line_list *list);
// Nothing will look at these lines any more (unless whole): none is kept from now on.
void lines_unwatch(line_list *list);
// Sends bytes to the host (shown as shown), or adds them to the burst being built.
bool panel_send(const std::string &bytes, const std::string &shown);
// Sends one line with the end mark.
bool send_line(const std::string &line);
// True while the panel's end is there to send on; otherwise a failure says why not.
bool panel_end_open();
// Closes the panel's end of the pty: the host loses its port.
void close_panel();
// Pulls the cable: the --link path goes away and the panel's end is closed.
void unplug();
// A new pty under the --link path; the host has to open it. False (a failure) when it cannot.
bool replug();

// ---- the panel on a TCP port (sim_tcp.cpp)

// Listens on the --tcp address and port; the device path is then socket://ADDRESS:PORT.
bool tcp_listen(std::string *error);
// Takes the host's connection, or tells a second host the port is in use.
void tcp_accept();
// The host's connection ended: the next line sent waits for a new one.
void tcp_drop();
// Closes the connection and stops listening.
void tcp_close();

// ---- the host program (sim_host.cpp)

// Reads what a host output stream holds; at its end the stream is closed.
void console_read(console *c);
// Takes a line of a stream (of length bytes, of which the line holds the first LINE_KEEP).
void console_line(console *c, const char *label, std::string line, size_t length);
// Takes the line a stream left without its newline, if any.
void console_last_line(console *c);
// The label of a stream in the traffic shown.
const char *label_of(const console *c);
// Takes the host's exit status once it has ended.
void reap();
// Starts the host program with the device path; false (with a message) when it cannot.
bool start_host();
// Stops the host: after its traffic has paused, SIGTERM, then SIGKILL if it does not end.
void stop_host();

// ---- the script (sim_script.cpp)

// Reads a count of decimal digits (at most nine); false for anything else.
bool parse_count(const std::string &word, int *out);
// Runs one script to its end; ok when every command held.
outcome run_script(script_source *source);
