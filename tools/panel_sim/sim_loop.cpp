// The wait loop over the wire, the host's output, signals and script input; the messages.
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"
#include "tools/panel_sim/sim_web.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Holds the state that the wait loop and its handlers share: descriptors, the host's process,
// pending output and times. Each call of pump makes one turn: it polls the open descriptors, hands
// the ready ones to their handlers and returns, so callers repeat it until their own condition
// holds. Signals join the same path, as on_signal only writes a byte to a pipe that pump reads.
// Messages go to the view's log and to standard output, where the quiet option silences all but
// failures and direct calls of say.
simulator sim;

void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    // Standard output is fully buffered when it is not a terminal; the flush lets a reader at the
    // other end of a pipe see each line at once.
    std::fflush(stdout);
}

void traffic(const char *label, const std::string &text) {
    web_log(label, text);
    if (!sim.opt.quiet) say(std::string("[") + label + "] " + text);
}

void info(const std::string &text) {
    web_log("sim", text);
    if (!sim.opt.quiet) say("[sim] " + text);
}

void fail(const std::string &text) {
    ++sim.failures;
    const std::string shown = "FAILED: " + (sim.where.empty() ? "" : sim.where + ": ") + text;
    web_log("sim", shown);
    say("[sim] " + shown);
}

std::string quoted(const std::string &bytes) {
    return "\"" + sim_show(bytes) + "\"";
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status ?";
}

// Runs inside a signal handler, so it keeps to write, which is allowed there, and restores errno
// for the code it interrupted.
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

// Waits until something happens (at most until deadline) and handles it; watch_ready tells
// whether watch_fd became readable.
void pump(Clock::time_point deadline, int watch_fd, bool *watch_ready) {
    // The view draws what the last turn changed before the loop waits again.
    web_sync();
    // Room for the signal pipe and the seven optional descriptors below; another source needs a
    // larger array.
    pollfd fds[8];
    int count = 0;
    fds[count++] = {sim.signal_pipe[0], POLLIN, 0};
    // Each index is the descriptor's place in fds, or -1 when it is not polled this turn.
    int master_at = -1, out_at = -1, err_at = -1, watch_at = -1, web_at = -1, open_at = -1;
    int listen_at = -1;
    if (sim.listener >= 0) {
        listen_at = count;
        fds[count++] = {sim.listener, POLLIN, 0};
    }
    if (sim.open_watch >= 0) {
        open_at = count;
        fds[count++] = {sim.open_watch, POLLIN, 0};
    }
    if (!sim.closed) {
        master_at = count;
        // POLLOUT is asked for only while output is queued; a writable port would otherwise end
        // each poll at once and keep the loop spinning.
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
    if (web_wake_fd() >= 0) {
        web_at = count;
        fds[count++] = {web_wake_fd(), POLLIN, 0};
    }
    // A host that flushed its port is ready once the settle time has passed.
    if (sim.flush_seen && !host_ready() && sim.last_flush + OPEN_SETTLE < deadline)
        deadline = sim.last_flush + OPEN_SETTLE;
    if (sim.open_seen && !host_ready() && sim.last_open + OPEN_SETTLE_UNFLUSHED < deadline)
        deadline = sim.last_open + OPEN_SETTLE_UNFLUSHED;
    int wait = -1;
    // The largest time point means no deadline, which poll takes as -1.
    if (deadline != Clock::time_point::max()) {
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and a busy loop until
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    // A signal can interrupt poll. Its byte stays in the pipe and is handled on the next turn.
    if (poll(fds, static_cast<nfds_t>(count), wait) < 0) return;

    if (fds[0].revents & POLLIN) {
        char numbers[64];
        const ssize_t n = read(sim.signal_pipe[0], numbers, sizeof numbers);
        for (ssize_t i = 0; i < n; ++i)
            if (numbers[i] == SIGINT || numbers[i] == SIGTERM) sim.interrupted = true;
        reap();
    }
    // Descriptors are checked again from here on, because a handler earlier in this turn may have
    // closed one; reap, for example, can bring a console to its end of file.
    if (open_at >= 0 && sim.open_watch >= 0 && fds[open_at].revents) open_watch_read();
    if (listen_at >= 0 && sim.listener >= 0 && fds[listen_at].revents) tcp_accept();
    if (master_at >= 0 && !sim.closed) {
        if (fds[master_at].revents & POLLIN) master_read();
        if (fds[master_at].revents & POLLOUT) flush_out();
    }
    // Any event counts, not just POLLIN: a hang-up without data must reach console_read, which
    // closes the stream, or poll would return at once on each turn.
    if (out_at >= 0 && sim.host.out.fd >= 0 && fds[out_at].revents) console_read(&sim.host.out);
    if (err_at >= 0 && sim.host.err.fd >= 0 && fds[err_at].revents) console_read(&sim.host.err);
    if (watch_at >= 0 && fds[watch_at].revents && watch_ready != nullptr) *watch_ready = true;
    if (web_at >= 0 && fds[web_at].revents) web_take_actions();
}

Clock::time_point after_ms(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}
