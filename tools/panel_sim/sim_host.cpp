// The host program: starting it, taking in its output, reaping and stopping it.
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *whose(const console *c) {
    return c == &sim.host.out ? "a line of the host's standard output"
                              : "a line of the host's standard error";
}

// Cuts a chunk at its newlines. With "ab\ncd" (n = 5) the first run is 2, so "ab" goes out as a
// line; bytes then moves on by 3 and "cd" stays in c->partial, where the next read continues it.
void console_bytes(console *c, const char *label, const char *bytes, size_t n) {
    while (n > 0) {
        const char *end = static_cast<const char *>(std::memchr(bytes, '\n', n));
        const size_t run = end != nullptr ? static_cast<size_t>(end - bytes) : n;
        line_add(&c->partial, bytes, run, whose(c));
        if (end == nullptr) return;
        size_t length = 0;
        std::string line = line_take(&c->partial, &length);
        console_line(c, label, std::move(line), length);
        bytes += run + 1;
        n -= run + 1;
    }
}

// The negative pid signals the host's whole process group. Once reap() has collected the host its
// pid may be reused, hence the check on running.
void signal_host(int number) {
    if (sim.host.running) kill(-sim.host.pid, number);
}

} // namespace

// length is the full count, while line may hold only the first LINE_KEEP bytes. When the two
// differ, the last kept byte is from mid-line, so a CR there is data and stays.
void console_line(console *c, const char *label, std::string line, size_t length) {
    // A Windows program's text mode ends its lines in CR LF.
    if (!line.empty() && line.back() == '\r' && length == line.size()) line.pop_back();
    traffic(label, sim_show(line));
    line_cut_note(whose(c), length);
    lines_add(&c->lines, std::move(line));
}

void console_last_line(console *c) {
    if (c->partial.length == 0) return;
    size_t length = 0;
    std::string line = line_take(&c->partial, &length);
    console_line(c, label_of(c), std::move(line), length);
}

const char *label_of(const console *c) {
    return c == &sim.host.out ? "host stdout   " : "host stderr   ";
}

// Reads what is there; at end of file the stream is closed and its last line taken.
void console_read(console *c) {
    // Reads until EAGAIN, so the descriptor must be non-blocking, as start_host() makes it;
    // otherwise this loop would stall the simulator while the host is silent.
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
        // Reached at end of file and on any other read error. The -1 tells reap() that this stream
        // is finished.
        close(c->fd);
        c->fd = -1;
        console_last_line(c);
        return;
    }
}

void reap() {
    if (!sim.host.running) return;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the host still runs, so this returns without waiting.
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
        args.push_back(sim_with_tty(arg, device_path()));
        // An argument that sim_with_tty changed counts as carrying the device path; if none did,
        // the path is appended as the last argument, unless pass_device is off.
        placed = placed || args.back() != arg;
    }
    if (!placed && sim.opt.pass_device) args.push_back(device_path());

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say(std::string("panel_sim: pipe: ") + std::strerror(errno));
        return false;
    }
    // These pointers lead into the strings of args, so args must not change from here until
    // execvp.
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
        // The host gets its standard streams and nothing else of ours (the view's sockets).
        closefrom(3);
        // Started on an argument vector, never through a shell.
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. Descriptor 2 is already the pipe, so the message
        // arrives as a line of the host's standard error.
        std::fprintf(stderr, "panel_sim: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(pid, pid);
    // While the parent held a write end open, console_read() would never see end of file.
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

void stop_host() {
    if (!sim.host.running) return;
    sim.host.stopped_by_us = true;
    // If the last traffic was 100 ms ago, the loop pumps for up to 200 ms more; new traffic
    // restarts the 300 ms pause, but 3000 ms is the most it waits in all.
    const Clock::time_point limit = Clock::now() + STOP_QUIET_LIMIT;
    while (sim.host.running && !sim.interrupted && Clock::now() < limit &&
           Clock::now() - sim.last_traffic < STOP_QUIET)
        pump(std::min(sim.last_traffic + STOP_QUIET, limit));
    signal_host(SIGTERM);
    // serve_until() gives up at once while interrupted is set, which would cut the grace period to
    // nothing, so the flag is cleared for the wait and put back at the end.
    const bool interrupted = sim.interrupted;
    sim.interrupted = false;
    if (!serve_until([] { return !sim.host.running; }, Clock::now() + STOP_GRACE)) {
        signal_host(SIGKILL);
        serve_until([] { return !sim.host.running; }, Clock::now() + STOP_GRACE);
    }
    sim.interrupted = interrupted;
}
