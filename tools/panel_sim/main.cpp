// panel_sim: plays the display panel at the master end of a pseudo-terminal pair.
#include "tools/panel_sim/sim_panel.h"
#include "tools/panel_sim/sim_text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_FAILED = 1; // an expectation failed
constexpr int EXIT_USAGE = 2;  // bad command line or script
constexpr int EXIT_SETUP = 3;  // no pty, unreadable file, ...
constexpr int EXIT_INTERRUPTED = 130;

// A host that has flushed its port at open is taken as ready once no flush follows for this long.
constexpr auto OPEN_SETTLE = std::chrono::milliseconds(50);
constexpr auto STOP_GRACE = std::chrono::milliseconds(5000);
// Before the host is stopped, its traffic must have paused this long, so that what it printed
// after its last line on the wire has reached its console (it flushes before it waits).
constexpr auto STOP_QUIET = std::chrono::milliseconds(300);
constexpr auto STOP_QUIET_LIMIT = std::chrono::milliseconds(3000);

const char *const USAGE = R"(usage: panel_sim [OPTIONS] [-- PROGRAM [ARGS...]]

Plays the display panel at the master end of a pseudo-terminal pair. With a
PROGRAM, starts it with the pty's slave path as its last argument (or in place
of every "{tty}" in ARGS) and captures its standard output and error; without
one, prints the path for a host started by hand. Runs the script, answering the
host all the while: sets get "C+" ("C-" for an unknown object, "C?" for a line
it does not understand), queries get "Q+object.property=value" from its state
or "Q-object.property=" for what it does not hold. Lines it sends end in CR LF.

Options:
  -s, --script FILE        run FILE ("-": standard input); may be repeated;
                           without one, standard input is the script
  -t, --timeout MS         wait limit of expectations (default 2000)
      --open-timeout MS    how long to wait for the host to open its port
                           before the first event (default 30000)
      --eol crlf|cr|lf     end mark of the panel's lines (default crlf)
      --strict             every host line must be matched by an expectation
      --serve              after the script, keep answering until the host
                           exits or Ctrl-C
      --no-device          start PROGRAM without the device path
      --link PATH          also make PATH a symbolic link to the slave
      --expect-console F   the host's whole standard output must match file F
      --expect-stderr F    the host's whole standard error must match file F
      --write-console F    write the host's standard output to file F
  -q, --quiet              show failures only, not the traffic
  -h, --help               show this help

Script, one command a line ("#" starts a comment):
  click OBJ [VALUE]        send E+OBJ.clicked=VALUE (VALUE 1 when left out)
  value OBJ VALUE          send E+OBJ.value=VALUE and keep it as OBJ.value
  event OBJ NAME [VALUE]   send E+OBJ.NAME=VALUE
  send TEXT                send TEXT and the end mark
  raw TEXT                 send TEXT's bytes only
  burst ... end            send the lines of the commands between in one write
  repeat N COMMAND         run COMMAND N times
  pause MS                 keep answering for MS milliseconds
  wait-open                wait until the host has opened its port (sending
                           an event waits for this by itself)
  expect TEXT              the host's next line must be TEXT
  await TEXT               wait for a host line TEXT, passing over others
  expect-none MS           no host line may come within MS milliseconds
  expect-console TEXT      the host's next console line must be TEXT
  await-console TEXT       wait for a console line TEXT, passing over others
  expect-exit STATUS       the host must exit with STATUS
  timeout MS               wait limit of later expectations
  set OBJ.PROP=VALUE       change the panel's state without telling the host
  acks on|off              answer sets (default on)
  replies on|off           answer queries (default on)
  close                    close the panel's end: the host loses its port
Texts take the escapes \r \n \t \0 \\ \" \xHH. In expected texts and files
"{*}" stands for any text and "{tty}" for the slave path. Console lines are
compared without a carriage return before their line feed.

Exit status: 0 all held, 1 an expectation failed, 2 usage or script error,
3 setup error, 130 interrupted.
)";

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
};

// One output stream of the host: bytes split into lines.
struct console {
    int fd = -1;
    std::string partial;
    std::vector<std::string> lines;
    size_t cursor = 0; // next line an expectation looks at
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
    std::string buffer;
    bool eof = false;
    int line_no = 0;
};

struct simulator {
    options opt;
    int master = -1;
    int slave = -1;
    std::string tty;
    bool closed = false;
    bool flush_seen = false;
    Clock::time_point last_flush;
    Clock::time_point last_traffic; // the host's last bytes on the wire or its console
    bool host_spoke = false;
    std::string host_partial;
    std::vector<std::string> host_lines;
    size_t host_cursor = 0;
    std::string out_queue;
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
};

simulator sim;

void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void traffic(const char *label, const std::string &text) {
    if (!sim.opt.quiet) say(std::string("[") + label + "] " + text);
}

void info(const std::string &text) {
    if (!sim.opt.quiet) say("[sim] " + text);
}

void fail(const std::string &text) {
    ++sim.failures;
    say("[sim] FAILED: " + (sim.where.empty() ? "" : sim.where + ": ") + text);
}

std::string quoted(const std::string &bytes) {
    return "\"" + sim_show(bytes) + "\"";
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status ?";
}

void on_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    if (write(sim.signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- host output

void console_line(console *c, const char *label, std::string line) {
    // A Windows program's text mode ends its lines in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    traffic(label, sim_show(line));
    c->lines.push_back(line);
}

void console_bytes(console *c, const char *label, const char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n') {
            console_line(c, label, c->partial);
            c->partial.clear();
        } else {
            c->partial.push_back(bytes[i]);
        }
    }
}

const char *label_of(const console *c) {
    return c == &sim.host.out ? "host stdout   " : "host stderr   ";
}

// Reads what is there; at end of file the stream is closed and its last line taken.
void console_read(console *c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(c->fd, buffer, sizeof buffer);
        if (n > 0) {
            sim.last_traffic = Clock::now();
            console_bytes(c, label_of(c), buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        close(c->fd);
        c->fd = -1;
        if (!c->partial.empty()) {
            console_line(c, label_of(c), c->partial);
            c->partial.clear();
        }
        return;
    }
}

// ---- the wire

void host_line(const std::string &line) {
    traffic("host  -> panel", sim_show(line));
    sim.host_lines.push_back(line);
    const std::string answer = sim_panel_answer(&sim.panel, line);
    if (answer.empty()) return;
    traffic("panel -> host ", sim_show(answer));
    sim.out_queue += answer + sim.opt.eol;
}

// The host ends each line with one carriage return; anything else is part of the line.
void host_bytes(const char *bytes, size_t n) {
    sim.host_spoke = true;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\r') {
            host_line(sim.host_partial);
            sim.host_partial.clear();
        } else {
            sim.host_partial.push_back(bytes[i]);
        }
    }
}

void flush_out() {
    while (!sim.out_queue.empty() && !sim.closed) {
        const ssize_t n = write(sim.master, sim.out_queue.data(), sim.out_queue.size());
        if (n > 0) {
            sim.out_queue.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN)
            fail(std::string("writing to the pty: ") + std::strerror(errno));
        return;
    }
}

// In packet mode each read gives either data after a 0 byte or a status byte.
void master_read() {
    unsigned char buffer[4097];
    for (;;) {
        const ssize_t n = read(sim.master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (buffer[0] == TIOCPKT_DATA) {
            sim.last_traffic = Clock::now();
            host_bytes(reinterpret_cast<const char *>(buffer + 1), static_cast<size_t>(n - 1));
        } else if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
            // The host flushes its port when it opens it.
            if (!sim.flush_seen) info("host opened the port");
            sim.flush_seen = true;
            sim.last_flush = Clock::now();
        }
    }
}

bool host_ready() {
    return sim.host_spoke || (sim.flush_seen && Clock::now() - sim.last_flush >= OPEN_SETTLE);
}

// ---- the host program

void reap() {
    if (!sim.host.running) return;
    int status = 0;
    if (waitpid(sim.host.pid, &status, WNOHANG) != sim.host.pid) return;
    sim.host.running = false;
    sim.host.exited = true;
    sim.host.status = status;
    // Everything it wrote is in the pipes and the pty now.
    if (sim.host.out.fd >= 0) console_read(&sim.host.out);
    if (sim.host.err.fd >= 0) console_read(&sim.host.err);
    if (!sim.closed) master_read();
    info(sim.host.stopped_by_us ? "stopped the host"
                                : "host exited with " + describe_status(status));
}

bool start_host() {
    std::vector<std::string> args;
    bool placed = false;
    for (const std::string &arg : sim.opt.program) {
        args.push_back(sim_with_tty(arg, sim.tty));
        placed = placed || args.back() != arg;
    }
    if (!placed && sim.opt.pass_device) args.push_back(sim.tty);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say(std::string("panel_sim: pipe: ") + std::strerror(errno));
        return false;
    }
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        say(std::string("panel_sim: fork: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // Its own process group, so that stopping it stops what it started (wine, say).
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // Started on an argument vector, never through a shell.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "panel_sim: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    sim.host.pid = pid;
    sim.host.running = true;
    sim.host.out.fd = out[0];
    sim.host.err.fd = err[0];
    set_nonblocking(out[0]);
    set_nonblocking(err[0]);
    std::string shown;
    for (const std::string &arg : args)
        shown += (shown.empty() ? "" : " ") + arg;
    info("started " + shown + " (pid " + std::to_string(pid) + ")");
    return true;
}

void signal_host(int number) {
    if (sim.host.running) kill(-sim.host.pid, number);
}

// ---- the loop

// Waits until something happens (at most until deadline) and handles it; watch_ready tells
// whether watch_fd became readable.
void pump(Clock::time_point deadline, int watch_fd = -1, bool *watch_ready = nullptr) {
    pollfd fds[5];
    int count = 0;
    fds[count++] = {sim.signal_pipe[0], POLLIN, 0};
    int master_at = -1, out_at = -1, err_at = -1, watch_at = -1;
    if (!sim.closed) {
        master_at = count;
        fds[count++] = {sim.master,
                        static_cast<short>(POLLIN | (sim.out_queue.empty() ? 0 : POLLOUT)), 0};
    }
    if (sim.host.out.fd >= 0) {
        out_at = count;
        fds[count++] = {sim.host.out.fd, POLLIN, 0};
    }
    if (sim.host.err.fd >= 0) {
        err_at = count;
        fds[count++] = {sim.host.err.fd, POLLIN, 0};
    }
    if (watch_fd >= 0) {
        watch_at = count;
        fds[count++] = {watch_fd, POLLIN, 0};
    }
    // A host that flushed its port is ready once the settle time has passed.
    if (sim.flush_seen && !host_ready() && sim.last_flush + OPEN_SETTLE < deadline)
        deadline = sim.last_flush + OPEN_SETTLE;
    int wait = -1;
    if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (poll(fds, static_cast<nfds_t>(count), wait) < 0) return;

    if (fds[0].revents & POLLIN) {
        char numbers[64];
        const ssize_t n = read(sim.signal_pipe[0], numbers, sizeof numbers);
        for (ssize_t i = 0; i < n; ++i)
            if (numbers[i] == SIGINT || numbers[i] == SIGTERM) sim.interrupted = true;
        reap();
    }
    if (master_at >= 0 && !sim.closed) {
        if (fds[master_at].revents & POLLIN) master_read();
        if (fds[master_at].revents & POLLOUT) flush_out();
    }
    if (out_at >= 0 && sim.host.out.fd >= 0 && fds[out_at].revents) console_read(&sim.host.out);
    if (err_at >= 0 && sim.host.err.fd >= 0 && fds[err_at].revents) console_read(&sim.host.err);
    if (watch_at >= 0 && fds[watch_at].revents && watch_ready != nullptr) *watch_ready = true;
}

Clock::time_point after_ms(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// Answers the host until done() holds; false when the deadline or an interrupt came first.
template <class Done> bool serve_until(Done done, Clock::time_point deadline) {
    for (;;) {
        if (done()) return true;
        if (sim.interrupted || Clock::now() >= deadline) return false;
        pump(deadline);
    }
}

// ---- script commands

bool ensure_host_ready() {
    if (host_ready()) return true;
    info("waiting for the host to open the port");
    const bool ready =
        serve_until([] { return host_ready() || (sim.host.exited && !sim.host.running); },
                    after_ms(sim.opt.open_timeout_ms));
    if (ready && host_ready()) return true;
    if (sim.interrupted) return false;
    if (sim.host.exited)
        fail("the host exited with " + describe_status(sim.host.status) +
             " before it opened the port");
    else
        fail("the host did not open the port within " + std::to_string(sim.opt.open_timeout_ms) +
             " ms");
    return false;
}

// Sends lines (each with the end mark) or raw bytes, or adds them to the burst being built.
bool panel_send(const std::string &bytes, const std::string &shown) {
    if (sim.bursting) {
        sim.burst_bytes += bytes;
        sim.burst_shown.push_back(shown);
        return true;
    }
    if (sim.closed) {
        fail("the panel's end is closed; nothing more can be sent");
        return false;
    }
    if (!ensure_host_ready()) return false;
    traffic("panel -> host ", shown);
    sim.out_queue += bytes;
    flush_out();
    return true;
}

bool send_line(const std::string &line) {
    return panel_send(line + sim.opt.eol, sim_show(line));
}

bool expect_host(const std::string &pattern, bool pass_over) {
    const Clock::time_point deadline = after_ms(sim.timeout_ms);
    for (;;) {
        while (sim.host_cursor < sim.host_lines.size()) {
            const std::string &line = sim.host_lines[sim.host_cursor++];
            if (sim_match(pattern, line)) return true;
            if (!pass_over) {
                fail("expected host line " + quoted(pattern) + ", got " + quoted(line));
                return false;
            }
        }
        const std::string wanted = "expected host line " + quoted(pattern);
        if (sim.host.exited) {
            fail(wanted + ", but the host exited with " + describe_status(sim.host.status));
            return false;
        }
        if (sim.closed) {
            fail(wanted + ", but the panel's end is closed");
            return false;
        }
        if (sim.interrupted) return false;
        if (Clock::now() >= deadline) {
            fail(wanted + " within " + std::to_string(sim.timeout_ms) + " ms, got " +
                 (sim.host_partial.empty() ? std::string("nothing")
                                           : quoted(sim.host_partial) + " without its CR"));
            return false;
        }
        pump(deadline);
    }
}

bool expect_console(const std::string &pattern, bool pass_over) {
    console *c = &sim.host.out;
    const Clock::time_point deadline = after_ms(sim.timeout_ms);
    for (;;) {
        while (c->cursor < c->lines.size()) {
            const std::string &line = c->lines[c->cursor++];
            if (sim_match(pattern, line)) return true;
            if (!pass_over) {
                fail("expected console line " + quoted(pattern) + ", got " + quoted(line));
                return false;
            }
        }
        const std::string wanted = "expected console line " + quoted(pattern);
        if (c->fd < 0) {
            fail(wanted + ", but the host's output has ended");
            return false;
        }
        if (sim.interrupted) return false;
        if (Clock::now() >= deadline) {
            fail(wanted + " within " + std::to_string(sim.timeout_ms) + " ms, got nothing");
            return false;
        }
        pump(deadline);
    }
}

bool expect_none(int ms) {
    const size_t before = sim.host_lines.size();
    serve_until([before] { return sim.host_lines.size() > before; }, after_ms(ms));
    if (sim.host_lines.size() == before) return true;
    sim.host_cursor = sim.host_lines.size();
    fail("expected no host line within " + std::to_string(ms) + " ms, got " +
         quoted(sim.host_lines[before]));
    return false;
}

bool expect_exit(int status) {
    if (sim.host.pid < 0) {
        fail("expect-exit, but no host program was started");
        return false;
    }
    serve_until([] { return !sim.host.running; }, after_ms(sim.timeout_ms));
    if (sim.host.running) {
        if (!sim.interrupted)
            fail("expected the host to exit with status " + std::to_string(status) + " within " +
                 std::to_string(sim.timeout_ms) + " ms; it is still running");
        return false;
    }
    sim.host.exit_checked = true;
    if (WIFEXITED(sim.host.status) && WEXITSTATUS(sim.host.status) == status) return true;
    fail("expected the host to exit with status " + std::to_string(status) + ", got " +
         describe_status(sim.host.status));
    return false;
}

void close_panel() {
    if (sim.closed) return;
    flush_out();
    close(sim.master);
    close(sim.slave);
    sim.closed = true;
    info("closed the panel's end of the pty");
}

// Takes the next word of rest off its front, with the one space after it.
std::string take_word(std::string *rest) {
    size_t start = 0;
    while (start < rest->size() && (*rest)[start] == ' ')
        ++start;
    size_t end = start;
    while (end < rest->size() && (*rest)[end] != ' ')
        ++end;
    const std::string word = rest->substr(start, end - start);
    rest->erase(0, end < rest->size() ? end + 1 : end);
    return word;
}

bool parse_count(const std::string &word, int *out) {
    if (word.empty() || word.size() > 9) return false;
    for (const char c : word)
        if (c < '0' || c > '9') return false;
    *out = std::atoi(word.c_str());
    return true;
}

enum class outcome { ok, failed, bad };

outcome bad(const std::string &why) {
    say("[sim] script error: " + sim.where + ": " + why);
    return outcome::bad;
}

outcome run_command(std::string line);

outcome checked(bool held) {
    return held ? outcome::ok : outcome::failed;
}

outcome run_command(std::string line) {
    std::string rest = line;
    const std::string command = take_word(&rest);
    if (command.empty() || command[0] == '#') return outcome::ok;

    std::string text, error;
    const auto text_arg = [&](const std::string &raw) {
        if (!sim_unescape(raw, &text, &error)) return false;
        text = sim_with_tty(text, sim.tty);
        return true;
    };
    const auto count_arg = [&](int *out) { return parse_count(take_word(&rest), out); };
    const auto name_arg = [&](std::string *out) {
        *out = take_word(&rest);
        return !out->empty();
    };

    if (command == "click" || command == "value" || command == "event") {
        std::string object, name = command == "click" ? "clicked" : "value";
        if (!name_arg(&object) || (command == "event" && !name_arg(&name)))
            return bad(command + " needs an object" + (command == "event" ? " and a name" : ""));
        if (!text_arg(rest)) return bad(error);
        if (command == "click" && rest.empty()) text = "1";
        if (command == "value") sim_panel_store(&sim.panel, object + "." + name + "=" + text);
        return checked(send_line("E+" + object + "." + name + "=" + text));
    }
    if (command == "send" || command == "raw") {
        if (!text_arg(rest)) return bad(error);
        if (command == "send") return checked(send_line(text));
        return checked(panel_send(text, sim_show(text) + " (raw)"));
    }
    if (command == "burst") {
        if (sim.bursting) return bad("a burst is already open");
        sim.bursting = true;
        sim.burst_bytes.clear();
        sim.burst_shown.clear();
        return outcome::ok;
    }
    if (command == "end") {
        if (!sim.bursting) return bad("end without burst");
        sim.bursting = false;
        if (sim.closed) {
            fail("the panel's end is closed; nothing more can be sent");
            return outcome::failed;
        }
        if (!ensure_host_ready()) return outcome::failed;
        for (const std::string &shown : sim.burst_shown)
            traffic("panel -> host ", shown);
        info("burst: " + std::to_string(sim.burst_shown.size()) + " lines, " +
             std::to_string(sim.burst_bytes.size()) + " bytes in one write");
        sim.out_queue += sim.burst_bytes;
        flush_out();
        return outcome::ok;
    }
    if (command == "repeat") {
        int times = 0;
        if (!count_arg(&times)) return bad("repeat needs a count and a command");
        for (int i = 0; i < times; ++i) {
            const outcome result = run_command(rest);
            if (result != outcome::ok) return result;
        }
        return outcome::ok;
    }
    if (sim.bursting) return bad(command + " cannot stand inside a burst");
    if (command == "pause") {
        int ms = 0;
        if (!count_arg(&ms)) return bad("pause needs milliseconds");
        serve_until([] { return false; }, after_ms(ms));
        return outcome::ok;
    }
    if (command == "wait-open") return checked(ensure_host_ready());
    if (command == "expect" || command == "await") {
        if (!text_arg(rest)) return bad(error);
        return checked(expect_host(text, command == "await"));
    }
    if (command == "expect-console" || command == "await-console") {
        if (sim.host.pid < 0) return bad(command + " needs a host program started by panel_sim");
        if (!text_arg(rest)) return bad(error);
        return checked(expect_console(text, command == "await-console"));
    }
    if (command == "expect-none") {
        int ms = 0;
        if (!count_arg(&ms)) return bad("expect-none needs milliseconds");
        return checked(expect_none(ms));
    }
    if (command == "expect-exit") {
        int status = 0;
        if (!count_arg(&status)) return bad("expect-exit needs a status");
        return checked(expect_exit(status));
    }
    if (command == "timeout") {
        if (!count_arg(&sim.timeout_ms)) return bad("timeout needs milliseconds");
        return outcome::ok;
    }
    if (command == "set") {
        if (!text_arg(rest)) return bad(error);
        const size_t dot = text.find('.');
        const size_t equals = text.find('=', dot == std::string::npos ? 0 : dot);
        if (dot == std::string::npos || dot == 0 || equals == std::string::npos ||
            equals == dot + 1)
            return bad("set needs OBJ.PROP=VALUE");
        sim.panel.objects[text.substr(0, dot)][text.substr(dot + 1, equals - dot - 1)] =
            text.substr(equals + 1);
        return outcome::ok;
    }
    if (command == "acks" || command == "replies") {
        const std::string word = take_word(&rest);
        if (word != "on" && word != "off") return bad(command + " needs on or off");
        (command == "acks" ? sim.panel.acks : sim.panel.replies) = word == "on";
        return outcome::ok;
    }
    if (command == "close") {
        close_panel();
        return outcome::ok;
    }
    return bad("unknown command " + quoted(command));
}

// Gives the next script line, answering the host while it waits for input.
bool next_line(script_source *source, std::string *line) {
    for (;;) {
        const size_t newline = source->buffer.find('\n');
        if (newline != std::string::npos || (source->eof && !source->buffer.empty())) {
            const size_t end = newline != std::string::npos ? newline : source->buffer.size();
            *line = source->buffer.substr(0, end);
            source->buffer.erase(0, newline != std::string::npos ? end + 1 : end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            ++source->line_no;
            return true;
        }
        if (source->eof) return false;
        bool ready = false;
        while (!ready) {
            if (sim.interrupted) return false;
            pump(Clock::time_point::max(), source->fd, &ready);
        }
        char buffer[4096];
        const ssize_t n = read(source->fd, buffer, sizeof buffer);
        if (n > 0)
            source->buffer.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            source->eof = true;
    }
}

// Runs one script to its end; false when it failed or was broken.
outcome run_script(script_source *source) {
    std::string line;
    while (next_line(source, &line)) {
        sim.where = source->name + ":" + std::to_string(source->line_no);
        const outcome result = run_command(line);
        sim.where.clear();
        // Typing at a terminal may go wrong; a file that does is broken.
        if (result == outcome::bad && source->terminal) continue;
        if (result != outcome::ok) return result;
    }
    if (sim.bursting) {
        sim.where = source->name;
        return bad("burst without end");
    }
    return outcome::ok;
}

// ---- the end

bool read_file(const std::string &path, std::vector<std::string> *lines) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail("cannot read " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string all;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        all.append(buffer, n);
    std::fclose(file);
    lines->clear();
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        at = end + 1;
    }
    return true;
}

void compare_output(const char *what, const std::string &path,
                    const std::vector<std::string> &actual) {
    std::vector<std::string> expected;
    if (!read_file(path, &expected)) return;
    size_t i = 0;
    while (i < expected.size() && i < actual.size() &&
           sim_match(sim_with_tty(expected[i], sim.tty), actual[i]))
        ++i;
    if (i == expected.size() && i == actual.size()) return;
    const std::string at = std::string(what) + " line " + std::to_string(i + 1) + " (" + path + ")";
    if (i == actual.size())
        fail(at + ": expected " + quoted(expected[i]) + ", but the output ended");
    else if (i == expected.size())
        fail(at + ": expected the end, got " + quoted(actual[i]));
    else
        fail(at + ": expected " + quoted(expected[i]) + ", got " + quoted(actual[i]));
    say("[sim] the whole " + std::string(what) + ", " + std::to_string(actual.size()) + " lines:");
    for (size_t k = 0; k < actual.size(); ++k)
        say((k == i ? ">> " : "   ") + sim_show(actual[k]));
}

void stop_host() {
    if (!sim.host.running) return;
    sim.host.stopped_by_us = true;
    const Clock::time_point limit = Clock::now() + STOP_QUIET_LIMIT;
    while (sim.host.running && !sim.interrupted && Clock::now() < limit &&
           Clock::now() - sim.last_traffic < STOP_QUIET)
        pump(std::min(sim.last_traffic + STOP_QUIET, limit));
    signal_host(SIGTERM);
    const bool interrupted = sim.interrupted;
    sim.interrupted = false;
    if (!serve_until([] { return !sim.host.running; }, Clock::now() + STOP_GRACE)) {
        signal_host(SIGKILL);
        serve_until([] { return !sim.host.running; }, Clock::now() + STOP_GRACE);
    }
    sim.interrupted = interrupted;
}

int finish(outcome result) {
    if (result == outcome::ok && sim.opt.serve && !sim.interrupted) {
        info("serving; Ctrl-C stops");
        serve_until([] { return sim.host.exited; }, Clock::time_point::max());
        sim.interrupted = false;
    }
    if (result == outcome::ok && sim.opt.strict)
        for (; sim.host_cursor < sim.host_lines.size(); ++sim.host_cursor)
            fail("the host sent " + quoted(sim.host_lines[sim.host_cursor]) +
                 ", which no expectation took");
    const bool exited_by_itself = sim.host.exited;
    stop_host();
    if (exited_by_itself && !sim.host.exit_checked && result == outcome::ok && !sim.opt.serve)
        fail("the host exited with " + describe_status(sim.host.status) +
             " while nothing expected it to");
    // Whatever the host wrote last is read before the output is compared; a process that it
    // left behind may hold the pipes open, so what is not there now is not waited for.
    for (console *c : {&sim.host.out, &sim.host.err}) {
        if (c->fd < 0) continue;
        console_read(c);
        if (c->fd >= 0) {
            close(c->fd);
            c->fd = -1;
            if (!c->partial.empty()) console_line(c, label_of(c), c->partial);
            c->partial.clear();
        }
    }

    if (!sim.opt.write_console.empty()) {
        FILE *file = std::fopen(sim.opt.write_console.c_str(), "wb");
        if (file == nullptr) {
            fail("cannot write " + sim.opt.write_console + ": " + std::strerror(errno));
        } else {
            for (const std::string &line : sim.host.out.lines)
                std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
    if (sim.failures == 0 && result == outcome::ok) {
        if (!sim.opt.expect_console.empty())
            compare_output("console", sim.opt.expect_console, sim.host.out.lines);
        if (!sim.opt.expect_stderr.empty())
            compare_output("standard error", sim.opt.expect_stderr, sim.host.err.lines);
    }
    if (!sim.opt.link.empty()) unlink(sim.opt.link.c_str());

    if (result == outcome::bad) {
        say("[sim] script error");
        return EXIT_USAGE;
    }
    if (sim.failures != 0) {
        say("[sim] FAILED: " + std::to_string(sim.failures) + " problem(s)");
        return EXIT_FAILED;
    }
    if (sim.interrupted) {
        say("[sim] interrupted");
        return EXIT_INTERRUPTED;
    }
    info("all expectations held");
    return 0;
}

// ---- start

bool parse_ms(const char *text, int *out) {
    return parse_count(text, out);
}

int usage_error(const std::string &why) {
    std::fprintf(stderr, "panel_sim: %s\n%s", why.c_str(), USAGE);
    return EXIT_USAGE;
}

int parse_options(int argc, char **argv, options *opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char **out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (arg == "--") {
            for (++i; i < argc; ++i)
                opt->program.push_back(argv[i]);
            if (opt->program.empty()) return usage_error("-- needs a program");
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "-q" || arg == "--quiet") {
            opt->quiet = true;
        } else if (arg == "--strict") {
            opt->strict = true;
        } else if (arg == "--serve") {
            opt->serve = true;
        } else if (arg == "--no-device") {
            opt->pass_device = false;
        } else if (arg == "-s" || arg == "--script") {
            if (!value(&v)) return usage_error(arg + " needs a file");
            opt->scripts.push_back(v);
        } else if (arg == "-t" || arg == "--timeout") {
            if (!value(&v) || !parse_ms(v, &opt->timeout_ms))
                return usage_error(arg + " needs milliseconds");
        } else if (arg == "--open-timeout") {
            if (!value(&v) || !parse_ms(v, &opt->open_timeout_ms))
                return usage_error(arg + " needs milliseconds");
        } else if (arg == "--eol") {
            if (!value(&v)) return usage_error("--eol needs crlf, cr or lf");
            const std::string eol = v;
            if (eol == "crlf")
                opt->eol = "\r\n";
            else if (eol == "cr")
                opt->eol = "\r";
            else if (eol == "lf")
                opt->eol = "\n";
            else
                return usage_error("--eol needs crlf, cr or lf");
        } else if (arg == "--link" || arg == "--expect-console" || arg == "--expect-stderr" ||
                   arg == "--write-console") {
            if (!value(&v)) return usage_error(arg + " needs a file");
            (arg == "--link"             ? opt->link
             : arg == "--expect-console" ? opt->expect_console
             : arg == "--expect-stderr"  ? opt->expect_stderr
                                         : opt->write_console) = v;
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    return -1;
}

bool open_pty() {
    termios raw;
    std::memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[256];
    if (openpty(&sim.master, &sim.slave, name, &raw, nullptr) != 0) {
        say(std::string("panel_sim: openpty: ") + std::strerror(errno));
        return false;
    }
    sim.tty = name;
    fcntl(sim.master, F_SETFD, FD_CLOEXEC);
    // The slave stays open here too, so the master never reads EIO while no host holds it.
    fcntl(sim.slave, F_SETFD, FD_CLOEXEC);
    set_nonblocking(sim.master);
    // Packet mode reports the host's flushes, which tell that it has opened its port.
    int on = 1;
    if (ioctl(sim.master, TIOCPKT, &on) != 0) {
        say(std::string("panel_sim: TIOCPKT: ") + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int parsed = parse_options(argc, argv, &sim.opt);
    if (parsed >= 0) return parsed;
    sim.timeout_ms = sim.opt.timeout_ms;
    sim_panel_init(&sim.panel);

    std::vector<script_source> sources;
    if (sim.opt.scripts.empty()) sim.opt.scripts.push_back("-");
    for (const std::string &path : sim.opt.scripts) {
        script_source source;
        source.name = path == "-" ? "stdin" : path;
        source.fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source.fd < 0) {
            std::fprintf(stderr, "panel_sim: cannot read %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return EXIT_SETUP;
        }
        source.terminal = isatty(source.fd) != 0;
        sources.push_back(source);
    }

    if (pipe2(sim.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || !open_pty()) return EXIT_SETUP;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!sim.opt.link.empty() && symlink(sim.tty.c_str(), sim.opt.link.c_str()) != 0) {
        std::fprintf(stderr, "panel_sim: cannot link %s: %s\n", sim.opt.link.c_str(),
                     std::strerror(errno));
        sim.opt.link.clear();
        return EXIT_SETUP;
    }
    if (sim.opt.program.empty()) {
        say("[sim] device " + sim.tty +
            (sim.opt.link.empty() ? "" : " (also " + sim.opt.link + ")"));
    } else if (!start_host()) {
        return EXIT_SETUP;
    }

    outcome result = outcome::ok;
    for (script_source &source : sources) {
        result = run_script(&source);
        if (result != outcome::ok || sim.interrupted) break;
    }
    return finish(result);
}
