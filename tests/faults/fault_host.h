// A demo program run over a pty pair while the test plays the panel: the panel's end of the pty
// (packet mode, so the host's flush at open is seen), the host's console captured with the time
// of each line, its CPU time and its exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

using fault_clock = std::chrono::steady_clock;

// Milliseconds from a to b.
long ms_between(fault_clock::time_point a, fault_clock::time_point b);

// The panel's end of a pty pair; the slave stays open here so the master never reads EIO.
class panel_end {
  public:
    panel_end();
    ~panel_end();
    panel_end(const panel_end &) = delete;
    panel_end &operator=(const panel_end &) = delete;

    // The slave's path, the device the host opens.
    const std::string &path() const { return path_; }

    // Writes all of bytes to the host, waiting while its input queue is full; false when stop
    // was set first.
    bool send(const std::string &bytes, const std::atomic<bool> *stop = nullptr);

    // Waits until the host has flushed the port at open and no further flush came for 50 ms.
    bool await_open(int timeout_ms);

    // Reads until text came from the host after what earlier waits took; takes it up to its end.
    bool await_wire(const std::string &text, int timeout_ms, fault_clock::time_point *at = nullptr);

    // Position in what came from the host, and what came from a position on.
    size_t wire_mark() const { return taken_; }
    std::string wire_from(size_t mark) const { return wire_.substr(mark); }

    // Reads whatever comes for timeout_ms.
    void drain(int timeout_ms);

    // Closes the master, as when the panel's cable is pulled.
    void hang_up();

  private:
    bool read_some(int timeout_ms);

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string wire_;
    size_t taken_ = 0;
    bool flushed_ = false;
    fault_clock::time_point last_flush_;
};

struct console_line {
    std::string text;
    fault_clock::time_point at;
};

// A demo started with stdout and stderr on pipes, in a process group of its own; the group is
// killed and the demo reaped when it goes out of scope.
class host_run {
  public:
    host_run(const std::string &program, const std::vector<std::string> &args);
    ~host_run();
    host_run(const host_run &) = delete;
    host_run &operator=(const host_run &) = delete;

    fault_clock::time_point started() const { return started_; }

    // Waits for a console line equal to text (or starting with it) after the lines earlier
    // waits took; takes it.
    bool await_console(const std::string &text, int timeout_ms,
                       fault_clock::time_point *at = nullptr, bool prefix = false);

    // Every console line so far, and their texts joined with line feeds.
    std::vector<console_line> console();
    std::string console_text();

    // Console lines equal to text (or starting with it, when prefix).
    int count(const std::string &text, bool prefix = false);

    // The program's standard error so far.
    std::string errors();

    // User plus system CPU time used so far, in milliseconds.
    long cpu_ms();

    // The same for every process of its group that is running (a Wine program and its helpers).
    long group_cpu_ms();

    // Sends a signal to the program.
    void signal(int number);

    // Waits for the program to end and its output to be read in; its exit status (128 + signal
    // when killed), or -1.
    int await_exit(int timeout_ms, fault_clock::time_point *at = nullptr);

  private:
    void read_output();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    long exit_cpu_ms_ = 0;
    fault_clock::time_point started_;
    fault_clock::time_point exited_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<console_line> lines_;
    std::string partial_;
    std::string errors_;
    size_t taken_ = 0;
    bool output_closed_ = false;
    std::thread reader_;
};
