// Measures the demo programs and the handle interface's bench programs over a pseudo-terminal
// pair, each side by side with a plain program on the same pair: burst intake against a raw
// reader, click round trip against a raw echo host, two panels in one process against one,
// idle cost, and system calls per event; and the same burst and clicks through ser2net over
// socket://, against the raw programs on a TCP connection of their own through the same ser2net.
#include "bench_io.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a run alters neither a
// measured interval nor the timeouts built on this function.
double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Status 2 means that the bench could not be carried out; status 1 is what run() returns when the
// figures themselves failed. std::exit also flushes the rows printed so far.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_host: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string &what) {
    die(what + ": " + std::strerror(errno));
}

// Without raw mode the terminal would echo what arrives, translate line ends and hold input back
// until a line is complete, and the bytes counted here would no longer be the bytes sent.
void set_raw(int fd) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) die_errno("tcgetattr");
    cfmakeraw(&tio);
    // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there, so the line
    // settings add no wait to a round trip.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) die_errno("tcsetattr");
}

// The new flags are ORed into the ones already set, so the descriptor's other flags stay. Status
// flags such as O_NONBLOCK and descriptor flags such as FD_CLOEXEC are two separate sets, hence
// the two pairs of calls.
void set_flags(int fd, int fl, int fd_flags) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | fl) != 0 ||
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | fd_flags) != 0)
        die_errno("fcntl");
}

using bench_io::write_all;

// The plain programs that stand for the machine's limit; they run as children of this program.

// A raw program's TCP connection to socket://127.0.0.1:PORT, Nagle off as the library has it.
int connect_loopback(const char *url) {
    const int port = std::atoi(url + std::strlen("socket://127.0.0.1:"));
    const steady::time_point start = steady::now();
    // A server that has just been started refuses connections until it listens, so a refused try
    // is repeated on a new socket every 20 ms, for up to 10 s. start_ser2net uses this loop to
    // learn that ser2net is up.
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        if (seconds_since(start) > 10) die_errno(std::string("connect ") + url);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int open_device(const char *path) {
    if (std::strncmp(path, "socket://127.0.0.1:", 19) == 0) return connect_loopback(path);
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) die_errno(std::string("open ") + path);
    set_raw(fd);
    // Drops what was queued before this program came. Sync lines written earlier can vanish here,
    // which is why await_ready goes on repeating them.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Reads the device, at most read_size bytes a time, and writes what it reads to standard output.
int raw_reader(const char *path, size_t read_size) {
    const int fd = open_device(path);
    char buffer[4096];
    // A larger size is cut to 4096, so the read below stays inside the buffer. With READ_SIZE 63 a
    // burst of 630 bytes takes at least 10 reads.
    read_size = std::min(read_size, sizeof buffer);
    for (;;) {
        const ssize_t n = read(fd, buffer, read_size);
        if (n < 0 && errno == EINTR) continue;
        // End of input, a failed read (the master was closed) and an output that nobody takes any
        // more end the program in the same way, with status 0.
        if (n <= 0 || !write_all(1, buffer, static_cast<size_t>(n))) return 0;
    }
}

// These arrays are sent with sizeof minus 1, which leaves out the closing zero byte. Each reply
// ends in exactly one CR, and clicks() counts two CRs as a complete answer, so a change to the
// replies has to keep that number.
const char CLICK_LINE[] = "E+b1.clicked=1\r\n";
const char CLICK_REPLY_1[] = "e1.text=\"button1 clicked\"\r";
const char CLICK_REPLY_2[] = "a1.value=1.gif\r";

// Reads lines from the device and answers each non-empty one with the two lines of a b1 click.
int raw_echo(const char *path) {
    const int fd = open_device(path);
    char buffer[4096];
    // Characters since the last line end. It lives outside the read loop so that a line split over
    // two reads still counts as one line.
    size_t in_line = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r' && buffer[i] != '\n') {
                ++in_line;
                continue;
            }
            // CR LF is seen as two line ends: the CR answers the line and sets the count to 0, so
            // the LF finds an empty line and sends no second answer.
            if (in_line == 0) continue;
            in_line = 0;
            if (!write_all(fd, CLICK_REPLY_1, sizeof CLICK_REPLY_1 - 1) ||
                !write_all(fd, CLICK_REPLY_2, sizeof CLICK_REPLY_2 - 1))
                return 0;
        }
    }
}

// The pseudo-terminal pair that every program under test opens by the slave's path.
struct pty_pair {
    int master = -1;
    int slave = -1; // held open so that the pair and its settings live between programs
    std::string path;
};

pty_pair open_pair() {
    pty_pair p;
    char name[256];
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0) die_errno("openpty");
    p.path = name;
    // Set before a program opens the pair, and kept by the slave descriptor that stays open here.
    // No event is echoed back to the master and no CR or LF is changed on the way.
    set_raw(p.slave);
    set_raw(p.master);
    // The loops that read the master count on EAGAIN instead of a wait. Close-on-exec keeps both
    // ends out of the programs started later: if one held a copy of the master, closing ours would
    // not hang up the slave, and the strace section of run() waits for that hang-up.
    set_flags(p.master, O_NONBLOCK, FD_CLOEXEC);
    set_flags(p.slave, 0, FD_CLOEXEC);
    return p;
}

void close_pair(pty_pair &p) {
    close(p.master);
    close(p.slave);
    p.master = p.slave = -1;
}

// Discards what the programs sent to the master.
void drain_master(const pty_pair &p) {
    char buffer[4096];
    // Ends when read fails with EAGAIN, so it takes what is there at this moment. On a blocking
    // master it would hang here.
    while (read(p.master, buffer, sizeof buffer) > 0) {
    }
}

// A program under test with its standard output on a pipe that we read.
struct child {
    pid_t pid = -1;
    int out = -1;
    int out3 = -1; // the child's descriptor 3, when it was asked for
    std::string name;
    std::string text; // output read and not yet looked at
};

// CPUs this process may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // On failure the list is empty, which two_panels treats as too few CPUs and pins nothing.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Keeps the calling thread (and what it starts) on these CPUs; none: wherever it may run.
void pin_to(const std::vector<int> &cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    // The set passes to threads and programs started afterwards. That is why spawn calls this
    // between fork and exec, and feed calls it inside the feeder's own thread: the main thread
    // keeps its CPUs in both cases.
    if (sched_setaffinity(0, sizeof set, &set) != 0) die_errno("sched_setaffinity");
}

std::string cpu_names(const std::vector<int> &cpus) {
    std::string s;
    for (const int cpu : cpus)
        s += (s.empty() ? "" : ",") + std::to_string(cpu);
    return s;
}

// with_fd3: the child also gets a pipe on descriptor 3, read through out3; cpus: the CPUs the
// child is kept on (as taskset -c would), none for any.
child spawn(const std::vector<std::string> &argv, bool with_fd3 = false,
            const std::vector<int> &cpus = {}) {
    int fds[2];
    int fds3[2] = {-1, -1};
    // The child goes on with the copies that dup2 makes. The originals close at exec, so a later
    // child does not inherit a write end, which would keep this pipe from ending when its own
    // child ends.
    if (pipe2(fds, O_CLOEXEC) != 0) die_errno("pipe");
    if (with_fd3 && pipe2(fds3, O_CLOEXEC) != 0) die_errno("pipe");
    // Text still in a stdio buffer would be copied by fork and could come out twice, so the
    // buffers are emptied first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die_errno("fork");
    if (pid == 0) {
        dup2(fds[1], 1);
        if (with_fd3) dup2(fds3[1], 3);
        pin_to(cpus);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "bench_host: cannot run %s: %s\n", args[0], std::strerror(errno));
        // _exit leaves without running the parent's exit handlers or flushing its streams a second
        // time. Status 127 then shows up in the message of check_alive.
        _exit(127);
    }
    // As long as the parent held the write end too, read_child could not see the end of the output
    // when the child ends.
    close(fds[1]);
    set_flags(fds[0], O_NONBLOCK, 0);
    child c;
    c.pid = pid;
    c.out = fds[0];
    if (with_fd3) {
        close(fds3[1]);
        set_flags(fds3[0], O_NONBLOCK, 0);
        c.out3 = fds3[0];
    }
    c.name = argv[0];
    return c;
}

// The same child seen through its descriptor 3.
child third_output(const child &c) {
    // The view shares process and descriptor with c but has a text buffer of its own. Call stop()
    // on c and not on the view: it closes out3 as well, and a second stop would wait for a process
    // that is already reaped.
    child view;
    view.pid = c.pid;
    view.out = c.out3;
    view.name = c.name + " (fd 3)";
    return view;
}

// Reads what the child has written so far; false once its output has ended.
bool read_child(child &c) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(c.out, buffer, sizeof buffer);
        if (n > 0) {
            c.text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // EAGAIN means that the pipe is empty for now. Bytes read before the end are in c.text
        // even when the result is false, so a caller looks at the text before it gives up, as
        // burst does.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

// Ends the child, returns its resource usage, and lets the next program open the pair.
rusage stop(child &c, const pty_pair &p) {
    rusage usage{};
    kill(c.pid, SIGTERM);
    int status = 0;
    // The usage covers the child's whole life and is known once it has been reaped. Its /proc
    // entries go at the same time, so figures_of and cpu_ns_all_threads have to be called before
    // stop.
    while (wait4(c.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    close(c.out);
    if (c.out3 >= 0) close(c.out3);
    // Stop a child once: given pid -1, kill would signal every process this user may signal.
    c.pid = -1;
    // A demo sets exclusive use on the port; the pair outlives it.
    ioctl(p.slave, TIOCNXCL);
    // The child has been reaped and writes no more, so what is left on the master can be dropped
    // before the next program is started.
    drain_master(p);
    return usage;
}

// WNOHANG makes this a look without waiting; a result of 0 means that the child still runs. A
// child that has ended is reaped by the look, so the bench cannot go on to stop() with it and ends
// here.
void check_alive(const child &c) {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid)
        die(c.name + " ended early (status " + std::to_string(WEXITSTATUS(status)) +
            "); its output: " + c.text);
}

// Waits for quiet on both the master and the child's output, reading and discarding both.
void settle(const pty_pair &p, child &c, int quiet_ms) {
    for (;;) {
        pollfd fds[2] = {{p.master, POLLIN, 0}, {c.out, POLLIN, 0}};
        // Each arrival starts the wait anew. With quiet_ms 100 and bytes at 0, 60 and 150 ms the
        // loop ends at about 250 ms.
        const int ready = poll(fds, 2, quiet_ms);
        if (ready <= 0) break;
        drain_master(p);
        if (!read_child(c)) break;
    }
    c.text.clear();
}

// The mark is the line without CR LF, as a program may print it with another line end. Its name
// differs from p.value, so scan_lines cannot take a late sync line for an event of the burst.
const char SYNC_LINE[] = "E+bench.sync=0\r\n";
const char SYNC_MARK[] = "E+bench.sync=0";

// Sends an ignored event until the child shows that it reads the port, then lets things settle.
// A program that traces or copies its input shows the line; the echo host answers on the master.
void await_ready(const pty_pair &p, child &c, bool answers_on_master) {
    const steady::time_point start = steady::now();
    for (;;) {
        check_alive(c);
        if (seconds_since(start) > 10)
            die(c.name + " did not take a line within 10 s; its output: " + c.text);
        // EAGAIN is no error here: until the program reads, the lines sent so far can fill the
        // pair's buffer.
        if (write(p.master, SYNC_LINE, sizeof SYNC_LINE - 1) < 0 && errno != EAGAIN)
            die_errno("write to master");
        pollfd fds[2] = {{p.master, POLLIN, 0}, {c.out, POLLIN, 0}};
        // The timeout also sets the pace: while nothing answers, a sync line goes out about every
        // 20 ms.
        if (poll(fds, 2, 20) < 0 && errno != EINTR) die_errno("poll");
        read_child(c);
        char byte;
        // One byte is enough as a sign of life. The rest of that answer, and the answers to
        // further sync lines, are thrown away by settle below; otherwise they would become part of
        // the first click's reply.
        if (answers_on_master && read(p.master, &byte, 1) == 1) break;
        if (!answers_on_master && c.text.find(SYNC_MARK) != std::string::npos) break;
    }
    settle(p, c, 100);
}

// Figures read from /proc for one process.
struct proc_figures {
    uint64_t cpu_ns = 0;   // time on the CPU (scheduler's count)
    uint64_t syscr = 0;    // read-like system calls
    uint64_t syscw = 0;    // write-like system calls
    uint64_t switches = 0; // voluntary and involuntary context switches
    uint64_t hwm_kb = 0;   // peak resident memory
};

// strtoull skips the blanks behind the key and stops at the unit: "VmHWM:     5120 kB" gives 5120.
// A key that is not there gives 0.
uint64_t status_field(const std::string &status, const char *key) {
    const size_t at = status.find(key);
    return at == std::string::npos
               ? 0
               : std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// A file that cannot be opened gives an empty string, which the callers turn into 0. Figures of a
// process that is gone are therefore zero, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

proc_figures figures_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    proc_figures f;
    // The first number in schedstat is the time on the CPU; strtoull stops at the blank behind it.
    // This file covers the main thread, which is why cpu_ns_all_threads goes through the task
    // directory instead.
    f.cpu_ns = std::strtoull(slurp(dir + "schedstat").c_str(), nullptr, 10);
    const std::string io = slurp(dir + "io");
    f.syscr = status_field(io, "syscr:");
    f.syscw = status_field(io, "syscw:");
    const std::string status = slurp(dir + "status");
    // The nonvoluntary line contains the first key as well. The search still finds the voluntary
    // count, because the kernel writes that line first and find returns the first match.
    f.switches = status_field(status, "voluntary_ctxt_switches:") +
                 status_field(status, "nonvoluntary_ctxt_switches:");
    f.hwm_kb = status_field(status, "VmHWM:");
    return f;
}

// CPU time of all the threads of a process (the scheduler's count, nanoseconds).
uint64_t cpu_ns_all_threads(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) return 0;
    uint64_t ns = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        // The directory lists the threads that live now, and the count of an ended thread is no
        // longer in the sum. The difference of two sums is meaningful when the same threads live
        // through both readings.
        ns += std::strtoull(slurp(dir + "/" + entry->d_name + "/schedstat").c_str(), nullptr, 10);
    }
    closedir(tasks);
    return ns;
}

// Burst intake.

struct burst_result {
    double seconds = 0;
    // Kept beside the duration so that feed can work out the span covered by bursts that overlap.
    steady::time_point started, ended;
    int received = 0; // distinct events seen
    int lost = 0;
    int duplicates = 0;
    int out_of_order = 0;
    int messages = 0; // error and warning lines
    std::string first_message;
    proc_figures before, after;
};

// An event's number is its place in the burst, counted from 0, and that number is how scan_lines
// tells a lost, a doubled and a displaced event apart.
std::string burst_bytes(int events) {
    std::string s;
    for (int i = 0; i < events; ++i)
        s += "E+p.value=" + std::to_string(i) + "\r\n";
    return s;
}

// Looks at each complete line of the child's output: counts the event lines among them.
void scan_lines(child &c, const std::string &prefix, std::vector<uint8_t> &seen, int &next,
                burst_result &r) {
    size_t start = 0;
    for (;;) {
        const size_t end = c.text.find('\n', start);
        // A line without its end stays in c.text until a later read brings the rest; the erase at
        // the bottom removes just the lines already looked at.
        if (end == std::string::npos) break;
        std::string line = c.text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) {
            char *rest = nullptr;
            const long n = std::strtol(line.c_str() + prefix.size(), &rest, 10);
            // The number has to lie within the burst before it may index seen. A line that fails
            // this counts as a message, and one message is enough to make burst_total::ok false.
            if (*rest != '\0' || n < 0 || n >= static_cast<long>(seen.size())) {
                ++r.messages;
                if (r.first_message.empty()) r.first_message = "unexpected line: " + line;
                continue;
            }
            // Tested ahead of the order, so a doubled event is not also out of order, and it
            // leaves next as it was.
            if (seen[n]++ != 0) {
                ++r.duplicates;
                continue;
            }
            ++r.received;
            // A gap counts once, because next follows the number just seen. Of 0, 1, 3, 4 the 3 is
            // out of order (2 was expected) and the 4 is not; the missing 2 is counted in lost.
            if (n != next) ++r.out_of_order;
            next = static_cast<int>(n) + 1;
        } else if (line.rfind("Error", 0) == 0 || line.rfind("Warning", 0) == 0) {
            ++r.messages;
            if (r.first_message.empty()) r.first_message = line;
        }
    }
    c.text.erase(0, start);
}

// Writes the events to the master as fast as it takes them and reads the child's output until
// every event has shown up, or nothing new has come for 3 s.
burst_result burst(const pty_pair &p, child &c, int events, const std::string &prefix) {
    // The bytes, the table and the first /proc figures are made ready before the clock starts, so
    // they are not part of the time.
    const std::string data = burst_bytes(events);
    std::vector<uint8_t> seen(static_cast<size_t>(events), 0);
    int next = 0;
    burst_result r;
    r.before = figures_of(c.pid);
    size_t sent = 0;
    const steady::time_point start = steady::now();
    steady::time_point progress = start;
    while (r.received < events) {
        pollfd fds[2] = {{c.out, POLLIN, 0}, {p.master, POLLIN, 0}};
        // Asked for just while bytes are left. The master is writable most of the time, so
        // afterwards POLLOUT would make poll return at once and turn the wait into a busy loop.
        if (sent < data.size()) fds[1].events |= POLLOUT;
        if (poll(fds, 2, 100) < 0 && errno != EINTR) die_errno("poll");
        // Tried without looking at revents, as the master does not block. A write may take part of
        // the data, and sent moves on by what was taken.
        if (sent < data.size()) {
            const ssize_t n =
                write(p.master, data.data() + sent, std::min<size_t>(data.size() - sent, 65536));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = steady::now();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                die_errno("write to master");
            }
        }
        // A program may send lines of its own to the port. Unread, they would fill the buffer and
        // could hold the program up in its write.
        drain_master(p);
        const int before = r.received;
        const bool open = read_child(c);
        // Done before the test of open, so that lines which came together with the end of the
        // output still count.
        scan_lines(c, prefix, seen, next, r);
        if (r.received != before) progress = steady::now();
        // Bytes taken and new events are progress; doubled events and other lines are not. When
        // events are lost, the measured time includes these 3 s of waiting.
        if (!open || std::chrono::duration<double>(steady::now() - progress).count() > 3) break;
    }
    r.ended = steady::now();
    r.started = start;
    r.seconds = seconds_since(start);
    // Read after the clock has stopped and while the child still exists.
    r.after = figures_of(c.pid);
    r.lost = events - r.received;
    return r;
}

// Click round trip.

struct click_result {
    std::vector<double> us; // one round trip per click, microseconds
    int wrong = 0;          // replies that were not the two lines of a b1 click
    std::string first_wrong;
    uint64_t reads = 0, writes = 0; // system calls of the program while it answered
};

// Adds count round trips to r.
void clicks(const pty_pair &p, child &c, int count, click_result &r) {
    const std::string expected = std::string(CLICK_REPLY_1) + CLICK_REPLY_2;
    const proc_figures before = figures_of(c.pid);
    for (int i = 0; i < count; ++i) {
        std::string reply;
        const steady::time_point start = steady::now();
        // One click is under way at a time, so the short line has to fit in whole; a partial write
        // is treated as a failure.
        if (write(p.master, CLICK_LINE, sizeof CLICK_LINE - 1) != sizeof CLICK_LINE - 1)
            die_errno("write to master");
        int ends = 0;
        // An answer is complete with its second CR, whether the two lines come in one read or in
        // several. Bytes that arrive later end up in the next click's reply and make that one
        // wrong.
        while (ends < 2) {
            pollfd fds[2] = {{p.master, POLLIN, 0}, {c.out, POLLIN, 0}};
            const int ready = poll(fds, 2, 3000);
            if (ready < 0 && errno != EINTR) die_errno("poll");
            if (ready == 0)
                die(c.name + ": no answer to click " + std::to_string(i) + " within 3 s; got \"" +
                    reply + "\"");
            char buffer[4096];
            ssize_t n;
            while ((n = read(p.master, buffer, sizeof buffer)) > 0) {
                reply.append(buffer, static_cast<size_t>(n));
                ends += static_cast<int>(std::count(buffer, buffer + n, '\r'));
            }
            // The trace of the clicks is of no interest here, but it has to be read: a full pipe
            // would block the program and spoil the round trip.
            if (fds[1].revents != 0) {
                read_child(c);
                c.text.clear();
            }
        }
        r.us.push_back(seconds_since(start) * 1e6);
        if (reply != expected && r.wrong++ == 0) r.first_wrong = reply;
    }
    const proc_figures after = figures_of(c.pid);
    // Added up over the rounds, as r is the same object in each round; click_rounds keeps one per
    // contender.
    r.reads += after.syscr - before.syscr;
    r.writes += after.syscw - before.syscw;
}

// Takes the nearest value and does not interpolate. Five values with q 0.5 give 0.5 * 4 + 0.5 =
// 2.5, cut to index 2, the middle one; four values give index 2 too, the upper of the middle pair.
// The vector is a copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Idle cost.

struct idle_result {
    double cpu_ms = 0;
    uint64_t switches = 0;
    uint64_t hwm_kb = 0;
    double life_cpu_ms = 0; // user and system time over the whole life, from wait4
    long maxrss_kb = 0;
};

// The host goes on reading both descriptors while it waits, so a program that does say something
// is not held up by a full buffer. The two /proc readings stand around the wait, which leaves out
// start-up and the sync lines.
idle_result idle(const pty_pair &p, child &c, int seconds) {
    const proc_figures before = figures_of(c.pid);
    const steady::time_point start = steady::now();
    while (seconds_since(start) < seconds) {
        pollfd fds[2] = {{p.master, POLLIN, 0}, {c.out, POLLIN, 0}};
        poll(fds, 2, 100);
        drain_master(p);
        read_child(c);
    }
    const proc_figures after = figures_of(c.pid);
    idle_result r;
    r.cpu_ms = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6;
    r.switches = after.switches - before.switches;
    r.hwm_kb = after.hwm_kb;
    return r;
}

// Brings seconds and microseconds to milliseconds: 1 s and 250000 us give 1000 + 250 = 1250 ms.
// The usage comes from stop(), so it holds start-up and shutdown too, unlike cpu_ms.
void finish_idle(idle_result &r, const rusage &u) {
    r.life_cpu_ms = (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
    r.maxrss_kb = u.ru_maxrss;
}

// System calls per event under strace.

struct syscall_counts {
    bool ok = false;
    std::vector<std::pair<std::string, long>> calls;
};

syscall_counts read_strace(const std::string &file) {
    syscall_counts s;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        long calls = 0;
        // Rows of the summary are a name and a count. The heading and the dashed rules are
        // skipped, while the "total" row stays in the list under that name for the caller to pick
        // out. Without a single row ok stays false.
        if (!(words >> name >> calls) || name == "syscall" || name.rfind("---", 0) == 0) continue;
        s.calls.emplace_back(name, calls);
        s.ok = true;
    }
    return s;
}

// parse keeps the ranges that the sections rely on: events, clicks and rounds are at least 1, so
// there is a value to take a minimum of and nothing is divided by a zero count, and cpus holds
// either no entry or four.
struct options {
    std::string bin = "build/bin";
    int events = 20000;
    int clicks = 1000;
    int idle_seconds = 5;
    int rounds = 5;
    bool run_burst = true, run_click = true, run_two = true, run_idle = true,
         run_syscalls = true, run_net = true;
    bool baseline = true;
    std::vector<int> cpus; // two panels: the handles' two CPUs, then the feeders' two
};

[[noreturn]] void usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: bench_host [--bin DIR] [--events N] [--clicks N] [--rounds N]\n"
                 "                  [--idle-seconds S] [--only burst|click|two|idle|syscalls|net]\n"
                 "                  [--no-baseline] [--cpus A,B,C,D]\n"
                 "       bench_host --raw-reader DEVICE [READ_SIZE] | --raw-echo DEVICE\n"
                 "Runs the demos in DIR over a pty pair next to plain programs on the same pair\n"
                 "and prints the figures; exits 1 when a burst lost, doubled or reordered an\n"
                 "event, or a click got a wrong answer.\n");
    std::exit(status);
}

// Refuses zero, negative numbers, trailing text and, because strtol then gives 0, an empty
// argument. The upper limit also keeps the five-fold event count of two_panels, 5000000 at most,
// well inside an int.
int to_int(const char *text) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v <= 0 || v > 1000000) usage(2);
    return static_cast<int>(v);
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of the branches that test
        // this, and so ends in usage(2).
        const bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help")
            usage(0);
        else if (a == "--bin" && has_value)
            o.bin = argv[++i];
        else if (a == "--events" && has_value)
            o.events = to_int(argv[++i]);
        else if (a == "--clicks" && has_value)
            o.clicks = to_int(argv[++i]);
        else if (a == "--rounds" && has_value)
            o.rounds = to_int(argv[++i]);
        else if (a == "--idle-seconds" && has_value)
            o.idle_seconds = to_int(argv[++i]);
        else if (a == "--no-baseline")
            o.baseline = false;
        else if (a == "--cpus" && has_value) {
            std::stringstream list(argv[++i]);
            std::string cpu;
            while (std::getline(list, cpu, ','))
                o.cpus.push_back(std::atoi(cpu.c_str()));
            if (o.cpus.size() != 4) usage(2);
        }
        else if (a == "--only" && has_value) {
            const std::string what = argv[++i];
            // Sets all six switches, so one section is left on. Given twice, the last --only
            // counts.
            o.run_burst = what == "burst";
            o.run_click = what == "click";
            o.run_two = what == "two";
            o.run_idle = what == "idle";
            o.run_syscalls = what == "syscalls";
            o.run_net = what == "net";
            if (!o.run_burst && !o.run_click && !o.run_two && !o.run_idle && !o.run_syscalls &&
                !o.run_net)
                usage(2);
        } else
            usage(2);
    }
    return o;
}

// The bench starts itself again as the raw reader and the raw echo host. This link gives the
// running program's own file whatever the working directory or argv[0] is.
std::string self_path() {
    char path[4096];
    // readlink adds no closing zero, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die_errno("readlink /proc/self/exe");
    path[n] = '\0';
    return path;
}

// Ends the bench with a clear message before anything is spawned; without it a missing program
// would turn up later as a child that ended early.
std::string program(const options &o, const char *name) {
    const std::string path = o.bin + "/" + name;
    if (access(path.c_str(), X_OK) != 0) die("missing program " + path + " (build it first)");
    return path;
}

// What the rounds of one program's burst intake add up to.
struct burst_total {
    std::vector<double> seconds;
    int lost = 0, duplicates = 0, out_of_order = 0, messages = 0;
    std::string first_message;
    uint64_t reads = 0, writes = 0;

    void add(const burst_result &r) {
        seconds.push_back(r.seconds);
        lost += r.lost;
        duplicates += r.duplicates;
        out_of_order += r.out_of_order;
        // Has to come before the count is raised: messages is still 0 until a round with a message
        // has been added, so the text kept is the first one.
        if (messages == 0) first_message = r.first_message;
        messages += r.messages;
        reads += r.after.syscr - r.before.syscr;
        writes += r.after.syscw - r.before.syscw;
    }
    double median() const { return percentile(seconds, 0.5); }
    // Time plays no part here. The targets printed next to the ratios are for the reader and do
    // not change the exit status.
    bool ok() const { return lost == 0 && duplicates == 0 && out_of_order == 0 && messages == 0; }
};

// A program under test and how its output shows an event.
struct contender {
    std::string who;
    std::vector<std::string> argv;
    std::string prefix;
};

// Each contender's burst once a round, taking turns round by round.
std::vector<burst_total> burst_rounds(const options &o, const pty_pair &pair,
                                      const std::vector<contender> &runs) {
    std::vector<burst_total> totals(runs.size());
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t i = 0; i < runs.size(); ++i) {
            // A new process for each burst, so no buffer or counter is carried over. The order is
            // fixed: await_ready leaves both channels empty, burst reads the /proc figures, and
            // stop reaps the child and frees the port.
            child c = spawn(runs[i].argv);
            await_ready(pair, c, false);
            totals[i].add(burst(pair, c, o.events, runs[i].prefix));
            stop(c, pair);
        }
    }
    return totals;
}

// Each contender's clicks once a round, taking turns; the first answers on the master when
// echo_first.
std::vector<click_result> click_rounds(const options &o, const pty_pair &pair,
                                       const std::vector<contender> &runs, bool echo_first) {
    std::vector<click_result> totals(runs.size());
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t i = 0; i < runs.size(); ++i) {
            child c = spawn(runs[i].argv);
            // The raw echo host prints nothing on standard output, so its reply on the master is
            // the one sign that it reads. The other contenders are recognised by the sync line in
            // their output.
            await_ready(pair, c, echo_first && i == 0);
            clicks(pair, c, o.clicks, totals[i]);
            stop(c, pair);
        }
    }
    return totals;
}

void print_burst(const char *who, const burst_total &t, int events) {
    // Reads and writes are sums over the rounds, so they are divided by the events of all rounds:
    // 20000 events in 5 rounds make 100000, and 1600 reads give 0.016 per event.
    const double n = static_cast<double>(events) * static_cast<double>(t.seconds.size());
    std::printf("  %-16s %7.1f ms (%.1f-%.1f)  %d lost  %d doubled  %d out of order  "
                "%.3f reads  %.3f writes per event\n",
                who, t.median() * 1e3, *std::min_element(t.seconds.begin(), t.seconds.end()) * 1e3,
                *std::max_element(t.seconds.begin(), t.seconds.end()) * 1e3, t.lost, t.duplicates,
                t.out_of_order, static_cast<double>(t.reads) / n,
                static_cast<double>(t.writes) / n);
    if (t.messages != 0)
        std::printf("  %-16s %d error lines, first: %s\n", "", t.messages, t.first_message.c_str());
}

// Two panels in one process.

// What one round of feeding one or more pairs at once gave.
struct fed {
    double events_per_s = 0; // all events over the time from the first write to the last line
    double cpu_ns_per_event = 0; // the reading process's CPU time, all its threads
    int lost = 0, duplicates = 0, out_of_order = 0, messages = 0;
    std::string first_message;
};

// Bursts events into every pair at once, each from a thread of its own kept on its CPU.
fed feed(const std::vector<pty_pair *> &pairs, const std::vector<child *> &outputs, int events,
         const std::vector<int> &feeder_cpus) {
    // Read before the feeders start. Entry i of pairs, outputs and results belong together
    // throughout this function.
    std::vector<uint64_t> cpu_before;
    for (const child *c : outputs)
        cpu_before.push_back(cpu_ns_all_threads(c->pid));
    std::vector<burst_result> results(pairs.size());
    std::vector<std::thread> feeders;
    for (size_t i = 0; i < pairs.size(); ++i)
        feeders.emplace_back([&, i] {
            if (i < feeder_cpus.size()) pin_to({feeder_cpus[i]});
            // Thread i touches pair i, output i and result i and nothing of its neighbours, and
            // results has its full size beforehand, so no lock is needed. Two views of one process
            // work as well, since each has its own text buffer.
            results[i] = burst(*pairs[i], *outputs[i], events, "E+p.value=");
        });
    for (std::thread &t : feeders)
        t.join();
    fed f;
    // The span runs from the earliest start to the latest end. Bursts of 100000 events from 0.0 to
    // 1.0 s and from 0.1 to 1.1 s give 200000 / 1.1, about 181800 events per second.
    steady::time_point first = results[0].started, last = results[0].ended;
    for (const burst_result &r : results) {
        first = std::min(first, r.started);
        last = std::max(last, r.ended);
        f.lost += r.lost;
        f.duplicates += r.duplicates;
        f.out_of_order += r.out_of_order;
        if (f.messages == 0) f.first_message = r.first_message;
        f.messages += r.messages;
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    const double all_events = static_cast<double>(events) * static_cast<double>(pairs.size());
    f.events_per_s = all_events / seconds;
    // Two views of one process count its threads once.
    uint64_t cpu = 0;
    // An output counts when no earlier one has the same pid. Two raw readers are two processes and
    // both are added; the two handles share one pid and are added once.
    for (size_t i = 0; i < outputs.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j)
            seen = seen || outputs[j]->pid == outputs[i]->pid;
        if (!seen) cpu += cpu_ns_all_threads(outputs[i]->pid) - cpu_before[i];
    }
    f.cpu_ns_per_event = static_cast<double>(cpu) / all_events;
    return f;
}

// One handle against two handles in one process, each in its own thread, bursts on both.
bool two_panels(const options &o, pty_pair &pair) {
    // The handles' process gets two CPUs, one per thread; each feeder one more of its own.
    const std::vector<int> cpus = o.cpus.empty() ? allowed_cpus() : o.cpus;
    std::vector<int> handle_cpus, feeder_cpus;
    // With fewer than four CPUs both lists stay empty, which spawn and feed take as no pinning.
    // With more, the first four are used.
    if (cpus.size() >= 4) {
        handle_cpus = {cpus[0], cpus[1]};
        feeder_cpus = {cpus[2], cpus[3]};
    }
    // Five bursts' worth, so that the start of the threads weighs little.
    const int events = 5 * o.events;
    std::printf("Two panels in one process: bench_handle with one handle, then two handles each "
                "in its own thread, %d events into each; %d rounds, median (min-max)\n",
                events, o.rounds);
    if (handle_cpus.empty())
        std::printf("  (%zu CPUs: nothing pinned; two panels need 4 to run side by side)\n",
                    cpus.size());
    else
        std::printf("  handles kept on CPUs %s, the feeders on %s\n", cpu_names(handle_cpus).c_str(),
                    cpu_names(feeder_cpus).c_str());
    // Used by the runs with two panels; the runs with one panel go over the pair that the caller
    // passed in.
    pty_pair second = open_pair();
    const std::string bin = program(o, "bench_handle");
    const std::string self = self_path();
    std::vector<double> one_rate, two_rate, raw_one_rate, raw_two_rate;
    std::vector<double> one_cpu, two_cpu, raw_one_cpu, raw_two_cpu; // ns per event
    fed one_sum, two_sum, raw_one_sum, raw_two_sum;
    const auto add = [](fed &sum, const fed &f) {
        sum.lost += f.lost;
        sum.duplicates += f.duplicates;
        sum.out_of_order += f.out_of_order;
        if (sum.messages == 0) sum.first_message = f.first_message;
        sum.messages += f.messages;
    };
    for (int round = 0; round < o.rounds; ++round) {
        // What the machine gives: one raw reader, then two raw readers in two processes.
        if (o.baseline) {
            // A single reader gets the same two CPUs as two readers do, so the ratio compares one
            // panel with two on equal terms.
            child c = spawn({self, "--raw-reader", pair.path}, false, handle_cpus);
            await_ready(pair, c, false);
            const fed f = feed({&pair}, {&c}, events, feeder_cpus);
            raw_one_rate.push_back(f.events_per_s);
            raw_one_cpu.push_back(f.cpu_ns_per_event);
            add(raw_one_sum, f);
            stop(c, pair);
            child c1 = spawn({self, "--raw-reader", pair.path}, false, handle_cpus);
            child c2 = spawn({self, "--raw-reader", second.path}, false, handle_cpus);
            await_ready(pair, c1, false);
            await_ready(second, c2, false);
            const fed f2 = feed({&pair, &second}, {&c1, &c2}, events, feeder_cpus);
            raw_two_rate.push_back(f2.events_per_s);
            raw_two_cpu.push_back(f2.cpu_ns_per_event);
            add(raw_two_sum, f2);
            stop(c1, pair);
            stop(c2, second);
        }
        {
            child c = spawn({bin, "burst", pair.path}, false, handle_cpus);
            await_ready(pair, c, false);
            const fed f = feed({&pair}, {&c}, events, feeder_cpus);
            one_rate.push_back(f.events_per_s);
            one_cpu.push_back(f.cpu_ns_per_event);
            add(one_sum, f);
            stop(c, pair);
        }
        {
            // The first handle is read through standard output and the second through descriptor
            // 3. Both belong to one process, so each pair is made ready with its own view.
            child c = spawn({bin, "two", pair.path, second.path}, true, handle_cpus);
            child c3 = third_output(c);
            await_ready(pair, c, false);
            await_ready(second, c3, false);
            const fed f = feed({&pair, &second}, {&c, &c3}, events, feeder_cpus);
            two_rate.push_back(f.events_per_s);
            two_cpu.push_back(f.cpu_ns_per_event);
            add(two_sum, f);
            stop(c, pair);
            // stop has cleared exclusive use and leftover bytes on the first pair alone. The
            // second pair needs the same before the next round opens it.
            ioctl(second.slave, TIOCNXCL);
            drain_master(second);
        }
    }
    close_pair(second);
    const auto row = [&](const char *who, const std::vector<double> &rate,
                         const std::vector<double> &cpu, const fed &sum) {
        std::printf("  %-16s %9.0f events/s (%.0f-%.0f)  CPU %.0f ns per event  %d lost  "
                    "%d doubled  %d out of order\n",
                    who, percentile(rate, 0.5), *std::min_element(rate.begin(), rate.end()),
                    *std::max_element(rate.begin(), rate.end()), percentile(cpu, 0.5), sum.lost,
                    sum.duplicates, sum.out_of_order);
        if (sum.messages != 0)
            std::printf("  %-16s %d error lines, first: %s\n", "", sum.messages,
                        sum.first_message.c_str());
    };
    if (o.baseline) {
        row("raw reader", raw_one_rate, raw_one_cpu, raw_one_sum);
        row("2 raw readers", raw_two_rate, raw_two_cpu, raw_two_sum);
    }
    row("one handle", one_rate, one_cpu, one_sum);
    row("two handles", two_rate, two_cpu, two_sum);
    std::printf("  ratio two panels / one panel, events per second: %.2f (target >= 1.9)",
                percentile(two_rate, 0.5) / percentile(one_rate, 0.5));
    if (o.baseline)
        std::printf("; two raw readers / one: %.2f",
                    percentile(raw_two_rate, 0.5) / percentile(raw_one_rate, 0.5));
    std::printf("\n");
    const auto good = [](const fed &f) {
        return f.lost == 0 && f.duplicates == 0 && f.out_of_order == 0 && f.messages == 0;
    };
    // Judges the two handle runs. The raw readers show what the machine can do, and neither their
    // counts nor the ratio change the result.
    return good(one_sum) && good(two_sum);
}

// ser2net on a free loopback port in front of the pair's slave, raw, kicking an old client
// off when a new one comes (each program in turn connects as the last one ends).
struct ser2net_server {
    pid_t pid = -1;
    int port = 0;
    std::string config;
};

// Port 0 in the address lets the kernel choose a free port, and getsockname tells which one it
// took. The socket is closed again so that ser2net can bind that port itself.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        die_errno("bind");
    close(fd);
    return ntohs(a.sin_port);
}

// Gives false just when ser2net is not installed; other failures end the bench. On true the caller
// owns the process and the config file and hands both to stop_ser2net.
bool start_ser2net(const pty_pair &pair, ser2net_server *server) {
    if (access("/usr/sbin/ser2net", X_OK) != 0) return false;
    server->port = free_loopback_port();
    // mkstemp writes the final name into this array, so it has to be a writable array and is used
    // as the path from then on.
    char file[] = "/tmp/bench_ser2net_XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0) die_errno("mkstemp");
    const std::string yaml = "%YAML 1.1\n---\nconnection: &bench\n  accepter: tcp,127.0.0.1," +
                             std::to_string(server->port) + "\n  connector: serialdev," +
                             pair.path + ",115200n81,local\n  options:\n    kickolduser: true\n";
    if (!write_all(fd, yaml.data(), yaml.size())) die_errno("write config");
    close(fd);
    server->config = file;
    server->pid = fork();
    if (server->pid < 0) die_errno("fork");
    if (server->pid == 0) {
        // Sends its messages to /dev/null, so they do not get between the rows of the table.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // The -n keeps ser2net from detaching. The pid from fork is then the server itself, and
        // stop_ser2net can end it and wait for it.
        execl("/usr/sbin/ser2net", "ser2net", "-n", "-c", file, static_cast<char *>(nullptr));
        _exit(127);
    }
    // Listening once a connection goes through; the connection itself is let go at once.
    close(connect_loopback(("socket://127.0.0.1:" + std::to_string(server->port)).c_str()));
    // Gives ser2net a moment to deal with the end of that connection, then drops what may have
    // reached the pair, so the first program finds it quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drain_master(pair);
    return true;
}

// The config file is removed after the wait, when no process reads it any more.
void stop_ser2net(ser2net_server *server) {
    kill(server->pid, SIGTERM);
    waitpid(server->pid, nullptr, 0);
    unlink(server->config.c_str());
}

// The burst and the clicks through ser2net: the demos and a handle given socket://, the raw
// programs connecting to the same port.
bool network(const options &o, const std::string &self, const pty_pair &pair) {
    ser2net_server server;
    std::printf("Through ser2net (raw TCP on the loopback, in front of the pty): %d events, %d "
                "clicks per round; %d rounds\n",
                o.events, o.clicks, o.rounds);
    if (!start_ser2net(pair, &server)) {
        std::printf("  FAILED: /usr/sbin/ser2net is missing (apt-get install ser2net)\n");
        return false;
    }
    const std::string url = "socket://127.0.0.1:" + std::to_string(server.port);
    bool ok = true;
    // The ratios below use fixed places: 0 is the raw program, 1 the demo, 2 the handle, and the
    // same holds for echoes. Unlike the other sections this one runs the raw programs even with
    // --no-baseline.
    std::vector<contender> bursts = {
        {"raw TCP reader", {self, "--raw-reader", url}, "E+p.value="},
        {"ostrel_tempctl", {program(o, "ostrel_tempctl"), url}, "->E+p.value="},
        {"handle", {program(o, "bench_handle"), "burst", url}, "E+p.value="}};
    const std::vector<burst_total> totals = burst_rounds(o, pair, bursts);
    const std::vector<contender> echoes = {
        {"raw TCP echo", {self, "--raw-echo", url}, ""},
        {"ostrel", {program(o, "ostrel"), url}, ""},
        {"silent handle", {program(o, "bench_handle"), "echo", url}, ""}};
    // The bench still writes to and reads from the master. The bytes go through ser2net to the
    // program's connection and back, so the same functions serve both ways.
    const std::vector<click_result> clicked = click_rounds(o, pair, echoes, true);
    for (size_t i = 0; i < bursts.size(); ++i) {
        print_burst(bursts[i].who.c_str(), totals[i], o.events);
        ok = ok && totals[i].ok();
    }
    std::printf("  time ratio ostrel_tempctl / raw TCP reader: %.2f (target <= 1.5); handle / raw "
                "TCP reader: %.2f\n",
                totals[1].median() / totals[0].median(), totals[2].median() / totals[0].median());
    std::printf("  events lost: %d (ostrel_tempctl), %d (handle) in %d rounds (must be 0)\n",
                totals[1].lost, totals[2].lost, o.rounds);
    for (size_t i = 0; i < echoes.size(); ++i) {
        const click_result &r = clicked[i];
        std::printf("  %-16s p50 %7.1f us  p99 %7.1f us\n", echoes[i].who.c_str(),
                    percentile(r.us, 0.5), percentile(r.us, 0.99));
        if (r.wrong != 0) {
            std::printf("  %-16s %d wrong answers, first: \"%s\"\n", "", r.wrong,
                        r.first_wrong.c_str());
            ok = false;
        }
    }
    std::printf("  ratio ostrel / raw TCP echo: p50 %.2f (target <= 1.1)  p99 %.2f; silent handle: "
                "p50 %.2f\n",
                percentile(clicked[1].us, 0.5) / percentile(clicked[0].us, 0.5),
                percentile(clicked[1].us, 0.99) / percentile(clicked[0].us, 0.99),
                percentile(clicked[2].us, 0.5) / percentile(clicked[0].us, 0.5));
    stop_ser2net(&server);
    return ok;
}

// Runs the chosen sections one after the other over one shared pair; the strace section makes
// pairs of its own. A failure in one section sets ok to false and the later ones still run.
int run(const options &o) {
    const std::string self = self_path();
    pty_pair pair = open_pair();
    bool ok = true;

    if (o.run_burst) {
        std::printf("Burst intake: %d value events \"E+p.value=N\" CR LF into each program, its "
                    "output to a pipe; %d rounds, median time (min-max)\n",
                    o.events, o.rounds);
        std::vector<contender> runs;
        if (o.baseline) {
            runs.push_back({"raw reader", {self, "--raw-reader", pair.path}, "E+p.value="});
            // The same loop reading no more at a time than the receive ring holds.
            runs.push_back(
                {"raw reader, 63", {self, "--raw-reader", pair.path, "63"}, "E+p.value="});
        }
        // The place of the demo depends on the baseline: 2 behind the two raw readers, 0 without
        // them. The handle comes right after it.
        const size_t demo_at = runs.size();
        runs.push_back(
            {"ostrel_tempctl", {program(o, "ostrel_tempctl"), pair.path}, "->E+p.value="});
        runs.push_back({"handle", {program(o, "bench_handle"), "burst", pair.path}, "E+p.value="});
        const std::vector<burst_total> totals = burst_rounds(o, pair, runs);
        for (size_t i = 0; i < runs.size(); ++i) {
            print_burst(runs[i].who.c_str(), totals[i], o.events);
            ok = ok && totals[i].ok();
        }
        const burst_total &demo = totals[demo_at], &handle = totals[demo_at + 1];
        if (o.baseline) {
            std::printf("  time ratio ostrel_tempctl / raw reader: %.2f (target <= 5); "
                        "/ raw reader with 63-byte reads: %.2f\n",
                        demo.median() / totals[0].median(), demo.median() / totals[1].median());
            std::printf("  time ratio handle / raw reader: %.2f (target <= 2); "
                        "handle / ostrel_tempctl: %.2f\n",
                        handle.median() / totals[0].median(), handle.median() / demo.median());
        }
        std::printf("  events lost: %d (ostrel_tempctl), %d (handle) in %d rounds (must be 0)\n",
                    demo.lost, handle.lost, o.rounds);
    }

    if (o.run_click) {
        std::printf("Click round trip: %d sequential b1 clicks per round, click line written to "
                    "both set lines received; %d rounds\n",
                    o.clicks, o.rounds);
        std::vector<contender> runs;
        if (o.baseline) runs.push_back({"raw echo host", {self, "--raw-echo", pair.path}, ""});
        const size_t demo_at = runs.size();
        runs.push_back({"ostrel", {program(o, "ostrel"), pair.path}, ""});
        runs.push_back({"silent handle", {program(o, "bench_handle"), "echo", pair.path}, ""});
        // The raw echo host is first in the list exactly when the baseline runs, so this flag says
        // whether entry 0 answers on the master.
        const std::vector<click_result> totals = click_rounds(o, pair, runs, o.baseline);
        for (size_t i = 0; i < runs.size(); ++i) {
            const click_result &r = totals[i];
            const double n = static_cast<double>(r.us.size());
            std::printf("  %-16s p50 %7.1f us  p99 %7.1f us  %.2f reads  %.2f writes per click\n",
                        runs[i].who.c_str(), percentile(r.us, 0.5), percentile(r.us, 0.99),
                        static_cast<double>(r.reads) / n, static_cast<double>(r.writes) / n);
            if (r.wrong != 0) {
                std::printf("  %-16s %d wrong answers, first: \"%s\"\n", "", r.wrong,
                            r.first_wrong.c_str());
                ok = false;
            }
        }
        if (o.baseline) {
            const click_result &raw = totals[0], &demo = totals[demo_at],
                               &handle = totals[demo_at + 1];
            std::printf("  ratio ostrel / raw echo host: p50 %.2f (target <= 1.2)  p99 %.2f\n",
                        percentile(demo.us, 0.5) / percentile(raw.us, 0.5),
                        percentile(demo.us, 0.99) / percentile(raw.us, 0.99));
            std::printf("  ratio silent handle / raw echo host: p50 %.2f (target <= 1.1)  "
                        "p99 %.2f  writes per click %.2f (target 2)\n",
                        percentile(handle.us, 0.5) / percentile(raw.us, 0.5),
                        percentile(handle.us, 0.99) / percentile(raw.us, 0.99),
                        static_cast<double>(handle.writes) / static_cast<double>(handle.us.size()));
        }
    }

    // The call stands on the left of && so that it runs even when an earlier section has already
    // failed; with ok first it would be skipped. The network section below does the same.
    if (o.run_two) ok = two_panels(o, pair) && ok;

    if (o.run_idle) {
        std::printf("Idle cost over %d s with no traffic\n", o.idle_seconds);
        std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
            {"ostrel", {program(o, "ostrel"), pair.path}},
            {"ostrel_tempctl", {program(o, "ostrel_tempctl"), pair.path}}};
        if (o.baseline) runs.push_back({"raw reader", {self, "--raw-reader", pair.path}});
        for (const auto &[who, argv] : runs) {
            child c = spawn(argv);
            await_ready(pair, c, false);
            // The /proc figures are read here while the child lives; stop then ends it and
            // supplies the usage of its whole life.
            idle_result r = idle(pair, c, o.idle_seconds);
            finish_idle(r, stop(c, pair));
            std::printf("  %-16s %7.3f ms CPU  %3llu context switches  peak RSS %5llu kB  "
                        "(whole life %.1f ms CPU)\n",
                        who.c_str(), r.cpu_ms, static_cast<unsigned long long>(r.switches),
                        static_cast<unsigned long long>(r.hwm_kb), r.life_cpu_ms);
        }
        std::printf("  target: below 10 ms CPU over 5 s\n");
    }

    if (o.run_syscalls) {
        std::printf("System calls per event in the burst, counted by strace -c (slows the "
                    "program, so the counts are for a reader that always finds data waiting)\n");
        if (access("/usr/bin/strace", X_OK) != 0) {
            std::printf("  FAILED: strace is missing (apt-get install strace)\n");
            ok = false;
        } else {
            std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
                {"ostrel_tempctl", {program(o, "ostrel_tempctl"), "PATH"}}};
            if (o.baseline)
                runs.insert(runs.begin(), {"raw reader", {self, "--raw-reader", "PATH"}});
            // The pair is taken as a copy, since argv is changed below. PATH is just a place
            // holder for the device and has to be the last argument.
            for (auto [who, argv] : runs) {
                // A pair of its own: the traced program ends when its master closes.
                pty_pair traced = open_pair();
                argv.back() = traced.path;
                char file[] = "/tmp/bench_strace_XXXXXX";
                const int fd = mkstemp(file);
                if (fd < 0) die_errno("mkstemp");
                close(fd);
                // With -f the threads of the program are counted as well; -c prints a summary at
                // the end and -U limits it to the two columns that read_strace expects.
                std::vector<std::string> command = {"strace",     "-f", "-qq", "-c", "-U",
                                                    "name,calls", "-o", file,  "--"};
                command.insert(command.end(), argv.begin(), argv.end());
                // The child is strace and the program runs below it, so the /proc figures inside
                // the burst result are those of strace. This section uses the summary and the loss
                // count instead.
                child c = spawn(command);
                await_ready(traced, c, false);
                const burst_result r =
                    burst(traced, c, o.events, who == "raw reader" ? "E+p.value=" : "->E+p.value=");
                // Hangs up the slave, so the traced program sees the end of its input and leaves
                // by itself.
                close(traced.master);
                int status = 0;
                // strace writes its summary when the program has ended, so the file can be read
                // once this wait is over.
                waitpid(c.pid, &status, 0);
                close(c.out);
                close(traced.slave);
                const syscall_counts counts = read_strace(file);
                unlink(file);
                std::printf("  %-16s", who.c_str());
                long total = 0;
                for (const auto &[name, calls] : counts.calls) {
                    // The row with the sum covers the whole life of the program, start-up and sync
                    // lines included. With 20000 events a total of 41000 prints as 2.050 per
                    // event.
                    if (name == "total") {
                        total = calls;
                        continue;
                    }
                    if (name == "read" || name == "write" || name == "poll" || name == "ppoll" ||
                        name == "select" || name == "pselect6")
                        std::printf("  %s %.3f", name.c_str(),
                                    static_cast<double>(calls) / o.events);
                }
                std::printf("  all %.3f per event (%d lost)\n",
                            static_cast<double>(total) / o.events, r.lost);
                if (!counts.ok) {
                    std::printf("  FAILED: no strace summary\n");
                    ok = false;
                }
            }
        }
    }
    if (o.run_net) ok = network(o, self, pair) && ok;
    close_pair(pair);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // A write to a closed pipe or socket then fails with an error instead of killing the process,
    // which is how raw_reader notices that its output is gone. An ignored signal stays ignored
    // across exec, so the spawned programs start with the same setting.
    signal(SIGPIPE, SIG_IGN);
    // The raw modes are looked for before parse, which does not know them and would answer with
    // the usage text. They print no table and read none of the options.
    if (argc == 3 && std::strcmp(argv[1], "--raw-reader") == 0) return raw_reader(argv[2], 4096);
    if (argc == 4 && std::strcmp(argv[1], "--raw-reader") == 0)
        return raw_reader(argv[2], static_cast<size_t>(to_int(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "--raw-echo") == 0) return raw_echo(argv[2]);
    // Each row appears as soon as it is complete, even when the output goes to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(parse(argc, argv));
}
