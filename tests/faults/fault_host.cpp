/*
 * Plays the panel on the master of a pty pair and runs a program as a child whose console is
 * captured. The panel's end has no thread: host bytes are read only inside its waits and gather in
 * wire_. The program's output is read by a thread of its own, which stores timed lines under
 * mutex_ and wakes waits through changed_. Both sides keep a cursor, taken_, so a wait finds only
 * what follows the previous match.
 */
#include "tests/faults/fault_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::abort();
}

// A started program that inherited the master would keep the pty up after hang_up closed the copy
// here, and the host would see no loss.
void keep_from_children(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Clamped at 0 because the result becomes a poll time-out, where a negative value waits forever.
long left_ms(fault_clock::time_point deadline) {
    const long left = ms_between(fault_clock::now(), deadline);
    return left > 0 ? left : 0;
}

fault_clock::time_point after(int ms) {
    return fault_clock::now() + std::chrono::milliseconds(ms);
}

} // namespace

long ms_between(fault_clock::time_point a, fault_clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

panel_end::panel_end() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) die("openpty");
    path_ = name;
    keep_from_children(master_);
    keep_from_children(slave_);
    // With O_NONBLOCK a full queue gives EAGAIN, so send gets back to its stop check instead of
    // blocking in write.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Raw from the start: nothing the panel sends is echoed before the host sets the port up.
    termios tio;
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    // Packet mode: each read says whether it holds data or reports a flush by the host.
    int on = 1;
    if (ioctl(master_, TIOCPKT, &on) != 0) die("TIOCPKT");
}

panel_end::~panel_end() {
    hang_up();
    if (slave_ >= 0) close(slave_);
}

bool panel_end::send(const std::string &bytes, const std::atomic<bool> *stop) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Checked before each write; as the poll below lasts at most 100 ms, a stop is noticed
        // soon even when the host reads nothing. Part of bytes may already have gone out.
        if (stop && *stop) return false;
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) die("panel_end write");
        // The host's input queue is full: wait until it reads.
        pollfd pfd{master_, POLLOUT, 0};
        poll(&pfd, 1, 100);
    }
    return true;
}

bool panel_end::read_some(int timeout_ms) {
    if (master_ < 0) return false;
    // In packet mode a pending status report, such as a flush, is signalled as POLLPRI.
    pollfd pfd{master_, POLLIN | POLLPRI, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    // One control byte ahead of up to 4096 data bytes.
    char buffer[4097];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (buffer[0] == TIOCPKT_DATA) {
        wire_.append(buffer + 1, static_cast<size_t>(n - 1));
    } else if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
        flushed_ = true;
        last_flush_ = fault_clock::now();
    }
    return true;
}

bool panel_end::await_open(int timeout_ms) {
    const auto deadline = after(timeout_ms);
    for (;;) {
        const auto now = fault_clock::now();
        // A host may flush more than once while it sets the port up, and each flush restarts the
        // 50 ms: flushes at 0 and 30 ms give true at about 80 ms. After the first flush, reads
        // wait only 10 ms so the quiet spell is noticed in time.
        if (flushed_ && now - last_flush_ >= std::chrono::milliseconds(50)) return true;
        if (now >= deadline) return false;
        read_some(flushed_ ? 10 : static_cast<int>(left_ms(deadline)));
    }
}

bool panel_end::await_wire(const std::string &text, int timeout_ms, fault_clock::time_point *at) {
    const auto deadline = after(timeout_ms);
    for (;;) {
        // Searches again from taken_ after each read, so text split over two reads is found. A
        // match also takes the bytes before it, while a time-out takes nothing.
        const size_t found = wire_.find(text, taken_);
        if (found != std::string::npos) {
            taken_ = found + text.size();
            if (at) *at = fault_clock::now();
            return true;
        }
        const long left = left_ms(deadline);
        if (left == 0) return false;
        read_some(static_cast<int>(left));
    }
}

void panel_end::drain(int timeout_ms) {
    const auto deadline = after(timeout_ms);
    while (left_ms(deadline) > 0)
        read_some(static_cast<int>(left_ms(deadline)));
}

void panel_end::hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

host_run::host_run(const std::string &program, const std::vector<std::string> &args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe2");
    // Built before the fork, so the child has nothing to allocate between fork and exec.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    started_ = fault_clock::now();
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Set in both parent and child: whichever runs first, the group exists before the parent goes
    // on to signal it by -pid_.
    setpgid(pid_, pid_);
    // While the parent held these write ends, the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    reader_ = std::thread([this] { read_output(); });
}

host_run::~host_run() {
    // What the program started may outlive it and hold its output open.
    kill(-pid_, SIGKILL);
    // A status already stored means await_exit has reaped the child.
    if (status_ < 0) waitpid(pid_, nullptr, 0);
    // The kill closes the group's write ends, which ends the reader; the pipes are closed only
    // after it has stopped using them.
    reader_.join();
    close(out_);
    close(err_);
}

void host_run::read_output() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (auto &pfd : fds) {
            if (pfd.fd < 0 || pfd.revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(pfd.fd, buffer, sizeof buffer);
            // Lines completed by the same read share this time.
            const auto now = fault_clock::now();
            if (n <= 0) {
                // poll skips a negative descriptor, so the other pipe is still served.
                pfd.fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (pfd.fd == err_) {
                errors_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    // A Windows program's text mode ends its lines in CR LF.
                    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                    lines_.push_back({partial_, now});
                    partial_.clear();
                } else {
                    partial_ += buffer[i];
                }
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The added mark keeps an unfinished last line from equalling an awaited text.
    if (!partial_.empty()) lines_.push_back({partial_ + "(no line feed)", fault_clock::now()});
    partial_.clear();
    output_closed_ = true;
    changed_.notify_all();
}

bool host_run::await_console(const std::string &text, int timeout_ms, fault_clock::time_point *at,
                             bool prefix) {
    const auto deadline = after(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Lines that do not match are taken too, even when the wait then fails; console and count
        // still see them.
        for (; taken_ < lines_.size(); ++taken_) {
            const std::string &line = lines_[taken_].text;
            if (prefix ? line.rfind(text, 0) == 0 : line == text) {
                if (at) *at = lines_[taken_].at;
                ++taken_;
                return true;
            }
        }
        // A time-out with new lines waiting goes round once more, so a line that came right at the
        // deadline is still compared.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            taken_ == lines_.size())
            return false;
    }
}

std::vector<console_line> host_run::console() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string host_run::console_text() {
    std::string text;
    for (const auto &line : console())
        text += line.text + "\n";
    return text;
}

int host_run::count(const std::string &text, bool prefix) {
    int n = 0;
    for (const auto &line : console())
        if (prefix ? line.text.rfind(text, 0) == 0 : line.text == text) ++n;
    return n;
}

std::string host_run::errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

long host_run::cpu_ms() {
    // Once reaped, the process has no /proc entry, so the usage wait4 gave is told.
    if (status_ >= 0) return exit_cpu_ms_;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // The first field after the name is number 3; 14 and 15 are user and system time in clock
    // ticks. At 100 ticks a second, 7 + 3 ticks give 100 ms.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

long host_run::group_cpu_ms() {
    long ticks = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name_end = all.rfind(')');
        // A process may end between readdir and the read, which leaves the text empty.
        if (name_end == std::string::npos) continue;
        // After the name: state, ppid, pgrp, ..., utime (14), stime (15).
        std::istringstream fields(all.substr(name_end + 2));
        std::string field;
        long group = -1, used = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 5) group = std::stol(field);
            if (i >= 14) used += std::stol(field);
        }
        if (group == pid_) ticks += used;
    }
    closedir(proc);
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

void host_run::signal(int number) {
    kill(pid_, number);
}

int host_run::await_exit(int timeout_ms, fault_clock::time_point *at) {
    const auto deadline = after(timeout_ms);
    // Looks every 2 ms without blocking, and at least once even with a time-out of 0. After the
    // exit is stored, later calls skip the loop and give the same status.
    while (status_ < 0) {
        int status = 0;
        rusage usage{};
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            exited_ = fault_clock::now();
            // An exit with 1 gives 1; a death by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            exit_cpu_ms_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            break;
        }
        if (fault_clock::now() >= deadline) return -1;
        usleep(2000);
    }
    // What it wrote before it ended is read in before its status is told.
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, since a helper left running may hold the pipes open; the time told stays that of
    // the exit, not of this wait.
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return output_closed_; });
    if (at) *at = exited_;
    return status_;
}
