// The bridge beside a minimal forwarder, on one mosquitto started here on a free loopback port:
//   click   "E+b1.clicked=1" written to a panel's pty master until a subscriber has the event
//   set     a set published on BASE/NAME/p/value/set until its line is on the pty master
//   stream  64 panels streaming at once into one bridge, QoS 1, one subscriber: events per
//           second, lost and out of order per panel, the bridge's CPU per event; beside it one
//           C publisher sending as many events at QoS 1 to the same subscriber
//   idle    the bridge's CPU over 5 s with its 64 panels open and quiet
// The click and set parts take turns between the two programs round by round. Exits 1 when an
// event was lost or came out of order, 2 when something could not be set up; speed never
// fails it.
#include "bench_io.h"
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts a private mosquitto, runs the bridge and the forwarder as child processes on ptys, and
// measures them from both ends: bytes on a pty master and messages at an MQTT subscriber. Each
// measurement follows one order: open the pty, spawn the program on its slave path, wait for its
// retained "online", and only then start the clock. Message callbacks run in libmosquitto's thread
// and hand counts and timestamps to the waiting main thread under a mutex and condition variable.
// Children are kept in one list, so both a normal end and an early exit can stop them.
extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

constexpr int STALL_MS = 15000;  // a stream that moves not at all for this long has stalled

// Leaves through std::exit, so the atexit handler that main registers still stops the children.
// Destructors of local objects do not run on this path.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_bridge: %s\n", what.c_str());
    std::exit(2);
}

double us_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

using bench_io::write_all;

// Binds to port 0, which makes the kernel pick an unused port, then reads the choice back with
// getsockname.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        die("no free port");
    // Closed before returning because mosquitto has to bind the same port itself.
    close(s);
    return ntohs(a.sin_port);
}

// Children, all stopped at the end (and on the way out of die()).
std::vector<pid_t> children;

// Signals every child before waiting for any, so they shut down in parallel. The reverse order
// gives the broker, which main starts first, its SIGTERM last. Clearing the list makes a second
// call harmless, which matters because main calls this directly and atexit calls it again.
void stop_children() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) kill(*it, SIGTERM);
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
    children.clear();
}

// Starts args[0], looked up in PATH when it has no slash, and records the pid so that
// stop_children can reach it.
pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The order of the two file actions matters: descriptor 1 is opened on the log first, then
    // copied to 2, so stdout and stderr share one open file and append to it.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<char *> argv;
    // The pointers refer into args, which outlives the posix_spawnp call; the null at the end is
    // what terminates argv.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&files);
    children.push_back(pid);
    return pid;
}

void stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Dropping the pid keeps stop_children from later signalling a number that has been reaped and
    // may belong to another process.
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

// CPU time of a process, all its threads, in nanoseconds (schedstat's first field).
uint64_t cpu_ns(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(folder.c_str());
    // A process that is already gone counts as 0.
    if (!d) return 0;
    uint64_t sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(folder + "/" + e->d_name + "/schedstat");
        // Stays 0 when a thread ends between readdir and the open, because a read from a failed
        // stream leaves the variable as it was.
        uint64_t ns = 0;
        in >> ns;
        sum += ns;
    }
    closedir(d);
    return sum;
}

// Opens a pty on construction, so its path can go straight into a program's arguments. There is no
// destructor: both descriptors stay open until the benchmark exits, and a copy would share them.
// Holding the slave open here matters on Linux, where reading a master whose slave nobody has open
// fails with EIO.
struct pty_pair {
    int master = -1, slave = -1;
    std::string path;
    pty_pair() {
        char name[64];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) die("openpty");
        termios t;
        tcgetattr(slave, &t);
        // Raw mode passes bytes through unchanged. With the default settings the terminal would
        // echo each click back to the master and turn the CR of a line into LF.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        path = name;
    }
};

// An MQTT client with libmosquitto's own thread; messages go to on_message in that thread.
struct client {
    // The lock guards connected and subscribed, which the library's thread changes and the
    // caller's thread waits on. It does not cover on_message, so a handler has to be set before
    // subscribe and needs a lock of its own for what it touches.
    mosquitto *m = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    int subscribed = 0;
    std::function<void(const mosquitto_message *)> on_message;

    client(int port, const std::string &id) {
        m = mosquitto_new(id.c_str(), true, this);
        if (!m) die("mosquitto_new");
        // Without this, Nagle's algorithm could hold back small packets and add its delay to the
        // measured latencies.
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(m, [](mosquitto *, void *self, int rc) {
            auto *c = static_cast<client *>(self);
            std::lock_guard<std::mutex> hold(c->lock);
            // A refusal leaves connected false, so the constructor's wait runs out after 10 s and
            // ends in die.
            c->connected = rc == 0;
            c->changed.notify_all();
        });
        mosquitto_subscribe_callback_set(m, [](mosquitto *, void *self, int, int, const int *) {
            auto *c = static_cast<client *>(self);
            std::lock_guard<std::mutex> hold(c->lock);
            c->subscribed++;
            c->changed.notify_all();
        });
        mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *c = static_cast<client *>(self);
            if (c->on_message) c->on_message(msg);
        });
        // Success here means only that the connection was opened and the request sent. The
        // broker's answer is read by the loop thread, hence the wait on connected below.
        if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("no broker");
        if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) die("mosquitto_loop_start");
        std::unique_lock<std::mutex> hold(lock);
        if (!changed.wait_for(hold, std::chrono::seconds(10), [&] { return connected; }))
            die("the broker refused " + id);
    }
    void subscribe(const std::string &filter, int qos) {
        // Held from before the request, so the acknowledgment cannot be counted until wait_for
        // releases the lock. The wait therefore cannot miss it, even when the broker answers at
        // once.
        std::unique_lock<std::mutex> hold(lock);
        const int before = subscribed;
        mosquitto_subscribe(m, nullptr, filter.c_str(), qos);
        if (!changed.wait_for(hold, std::chrono::seconds(10), [&] { return subscribed > before; }))
            die("no subscription to " + filter);
    }
    void publish(const std::string &topic, const std::string &payload, int qos) {
        mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, false);
    }
    ~client() {
        // The disconnect has to come first: loop_stop without force joins the thread, and that
        // thread ends only after a disconnect. Once joined, no callback can touch this object or
        // the variables its handler captured.
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
};

// Waits for the retained "online" of BASE/NAME/availability: the program is subscribed.
void wait_online(int port, const std::string &topic) {
    // Declared before the client so that they outlive it: the client's destructor joins the
    // callback thread first. The unique_lock below is declared after the client and so is released
    // before that join, which lets a last callback finish.
    std::mutex lock;
    std::condition_variable seen;
    bool online = false;
    client c(port, "bench-ready-" + std::to_string(getpid()));
    c.on_message = [&](const mosquitto_message *msg) {
        std::lock_guard<std::mutex> hold(lock);
        // The payload carries no terminating zero, so length and bytes are compared. Any other
        // payload sets online back to false.
        online = msg->payloadlen == 6 && std::memcmp(msg->payload, "online", 6) == 0;
        seen.notify_all();
    };
    c.subscribe(topic, 1);
    std::unique_lock<std::mutex> hold(lock);
    if (!seen.wait_for(hold, std::chrono::seconds(30), [&] { return online; }))
        die("never online: " + topic);
}

// One program under test with its pty. The samples in clicks and sets are in microseconds and
// gather over all rounds; partial also lives across rounds, so bytes read past one wanted line are
// there for the next call.
struct program {
    std::string label;
    std::string base;
    pty_pair pair;
    pid_t pid = -1;
    std::vector<double> clicks, sets;
    std::string partial;  // what the master has read of a line so far
};

// Reads the master until the line want (without its CR) has come; false after 5 s.
bool read_line(program &p, const std::string &want) {
    // One deadline for the whole call, so a steady flow of other lines cannot extend the 5 s.
    const auto end = steady::now() + std::chrono::seconds(5);
    for (;;) {
        size_t cr;
        // Lines end at CR, and an LF after it is dropped from the front of the next line. From
        // "p.value=7\r\n" the line is "p.value=7" and partial keeps "\n". Lines other than want
        // are discarded.
        while ((cr = p.partial.find('\r')) != std::string::npos) {
            std::string line = p.partial.substr(0, cr);
            p.partial.erase(0, cr + 1);
            if (!line.empty() && line[0] == '\n') line.erase(0, 1);
            if (line == want) return true;
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count());
        if (left <= 0) return false;
        pollfd f{p.pair.master, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to give up.
        if (poll(&f, 1, left) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(p.pair.master, buf, sizeof buf);
        if (n > 0) p.partial.append(buf, static_cast<size_t>(n));
    }
}

// Takes v by value because it sorts. The index is q times the size, rounded down: with 1000
// samples, 0.5 picks index 500 and 0.99 picks index 990. The min keeps q = 1 inside the vector.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// One round of sequential clicks and sets on program p, timed from the subscriber's side and
// from the master's.
int click_and_set_round(int port, program &p, int count, int round) {
    // Returns how many clicks and sets timed out; those add no sample, so the percentiles cover
    // only what arrived. Both clients are made anew each round, and the previous round's are gone
    // by then, so their ids can be used again.
    std::mutex lock;
    std::condition_variable came;
    uint64_t events = 0;
    steady::time_point when;
    client sub(port, "bench-sub-" + p.label);
    sub.on_message = [&](const mosquitto_message *) {
        // Taken before the lock, so time spent waiting for the mutex is not charged to the
        // program.
        const auto now = steady::now();
        std::lock_guard<std::mutex> hold(lock);
        events++;
        when = now;
        came.notify_all();
    };
    sub.subscribe(p.base + "/lobby/event", 1);
    client pub(port, "bench-pub-" + p.label);
    int faults = 0;
    static const char CLICK[] = "E+b1.clicked=1\r\n";
    for (int i = 0; i < count; i++) {
        // Held while the click is written: the callback can take its timestamp at once but cannot
        // count the event until wait_for lets go, so the wakeup is not lost.
        std::unique_lock<std::mutex> hold(lock);
        const uint64_t before = events;
        const auto start = steady::now();
        // The - 1 leaves out the string's terminating zero; 16 bytes go out, CR and LF included.
        write_all(p.pair.master, CLICK, sizeof CLICK - 1);
        if (!came.wait_for(hold, std::chrono::seconds(5), [&] { return events > before; })) {
            faults++;
            continue;
        }
        p.clicks.push_back(us_between(start, when));
    }
    const std::string topic = p.base + "/lobby/p/value/set";
    for (int i = 0; i < count; i++) {
        // Each set of a program gets its own value over all rounds: with a count of 200, round 2
        // and i = 5 give 405. A late line from an earlier set therefore cannot match the one
        // awaited.
        const std::string value = std::to_string(round * count + i);
        const auto start = steady::now();
        pub.publish(topic, value, 0);
        if (!read_line(p, "p.value=" + value)) {
            faults++;
            continue;
        }
        p.sets.push_back(us_between(start, steady::now()));
        // The panel's acknowledgment, outside the time.
        write_all(p.pair.master, "C+\r\n", 4);
    }
    return faults;
}

struct stream_result {
    double events_per_s = 0;
    uint64_t got = 0, lost = 0, out_of_order = 0, wrong_topic = 0;
    double cpu_ns_per_event = 0;
    double broker_ns_per_event = 0;
};

// Parses the number after "value":" in an event's JSON; -1 when there is none.
long long value_of(const mosquitto_message *msg) {
    const char *p = static_cast<const char *>(msg->payload);
    // Copied into a string by length, because the payload is not guaranteed to end in a zero and
    // both find and atoll need a bound.
    const std::string s(p, static_cast<size_t>(msg->payloadlen));
    const size_t at = s.find("\"value\":\"");
    if (at == std::string::npos) return -1;
    // The 9 skips the searched text "value":" itself. In "name":"value","value":"7" the first
    // value is followed by a comma, so the search lands on the second and yields 7.
    return std::atoll(s.c_str() + at + 9);
}

void print_stream(const char *label, const stream_result &r, bool cpu) {
    std::printf("  %-22s %9.0f events/s  %llu received  %llu lost  %llu out of order  %llu on a "
                "wrong topic",
                label, r.events_per_s, static_cast<unsigned long long>(r.got),
                static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.out_of_order),
                static_cast<unsigned long long>(r.wrong_topic));
    std::printf("\n   ");
    if (cpu) std::printf(" bridge CPU %.1f us per event,", r.cpu_ns_per_event / 1000);
    std::printf(" broker CPU %.1f us per event\n", r.broker_ns_per_event / 1000);
}

struct options {
    std::string bridge = "build-bench/bin/ostrel_bridge";
    std::string forwarder = "build-bench/bin/bridge_forwarder";
    int rounds = 5, clicks = 200, panels = 64, events = 2000, idle_seconds = 5;
};

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Advances i past the value it returns, so the loop does not take that value for an
        // option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing a value after " + a);
            return argv[++i];
        };
        if (a == "--bridge") o.bridge = next();
        else if (a == "--forwarder") o.forwarder = next();
        else if (a == "--rounds") o.rounds = std::atoi(next().c_str());
        else if (a == "--clicks") o.clicks = std::atoi(next().c_str());
        else if (a == "--panels") o.panels = std::atoi(next().c_str());
        else if (a == "--events") o.events = std::atoi(next().c_str());
        else if (a == "--idle-seconds") o.idle_seconds = std::atoi(next().c_str());
        else if (a == "-h" || a == "--help") {
            std::printf("usage: bench_bridge [--bridge PATH] [--forwarder PATH] [--rounds N] "
                        "[--clicks N] [--panels N] [--events N per panel] [--idle-seconds S]\n");
            std::exit(0);
        } else
            die("unknown option " + a + " (--help)");
    }
    // Also catches text without a number, which atoi turns into 0: "--panels abc" ends here.
    if (o.rounds < 1 || o.clicks < 1 || o.panels < 1 || o.events < 1 || o.idle_seconds < 1)
        die("counts must be at least 1");
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    // A write to a closed socket now returns EPIPE instead of killing the benchmark. An ignored
    // signal stays ignored across exec, so the children start with it too.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(stop_children);
    // Each panel costs two descriptors here, 128 for 64 panels, and more in the bridge. The
    // children inherit the raised soft limit.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    char folder_template[] = "/tmp/ostrel-bench-bridge.XXXXXX";
    const char *folder_made = mkdtemp(folder_template);
    if (!folder_made) die("mkdtemp");
    const std::string folder = folder_made;

    // mosquitto as this user (as root it would become the user mosquitto), no persistence, a
    // queue for the subscriber long enough for a whole stream.
    const int port = free_port();
    {
        // The inner block closes the stream, which flushes the file before mosquitto is started to
        // read it.
        std::ofstream conf(folder + "/mosquitto.conf");
        conf << "user " << getpwuid(getuid())->pw_name << "\npersistence false\n"
             << "set_tcp_nodelay true\nmax_queued_messages 0\nmax_inflight_messages 0\n"
             << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    }
    const pid_t broker = spawn({"mosquitto", "-c", folder + "/mosquitto.conf"}, folder + "/mosquitto.log");
    mosquitto_lib_init();
    // Retries every 50 ms, for about 5 s in all, until the broker accepts a connection.
    for (int tries = 0;; tries++) {
        mosquitto *probe = mosquitto_new(nullptr, true, nullptr);
        const bool up = mosquitto_connect(probe, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS;
        mosquitto_destroy(probe);
        if (up) break;
        if (tries > 100) die("mosquitto did not start (" + folder + "/mosquitto.log)");
        usleep(50000);
    }
    const std::string port_text = std::to_string(port);
    const std::string url = "mqtt://127.0.0.1:" + port_text;
    int status = 0;

    // ---- click and set, the two programs taking turns.
    program forwarder, bridge;
    // Separate base topics keep the two programs apart on the shared broker: each round's
    // subscriber sees only the events of the program it measures.
    forwarder.label = "forwarder";
    forwarder.base = "fwd";
    bridge.label = "bridge";
    bridge.base = "brg";
    forwarder.pid = spawn({o.forwarder, "127.0.0.1", port_text, forwarder.base, "lobby",
                           forwarder.pair.path},
                          folder + "/forwarder.log");
    bridge.pid = spawn({o.bridge, "--broker", url, "--base-topic", bridge.base,
                        "lobby=" + bridge.pair.path},
                       folder + "/bridge.log");
    wait_online(port, forwarder.base + "/lobby/availability");
    wait_online(port, bridge.base + "/lobby/availability");
    std::printf("One panel, %d sequential clicks and %d sets per round, %d rounds, taking turns "
                "(us):\n", o.clicks, o.clicks, o.rounds);
    int faults = 0;
    for (int round = 0; round < o.rounds; round++) {
        faults += click_and_set_round(port, forwarder, o.clicks, round);
        faults += click_and_set_round(port, bridge, o.clicks, round);
    }
    for (program *p : {&forwarder, &bridge})
        std::printf("  %-10s click to subscriber  p50 %7.1f  p99 %7.1f   set to the wire  p50 "
                    "%7.1f  p99 %7.1f\n",
                    p->label.c_str(), percentile(p->clicks, 0.5), percentile(p->clicks, 0.99),
                    percentile(p->sets, 0.5), percentile(p->sets, 0.99));
    std::printf("  ratio bridge / forwarder p50: click %.2f, set %.2f (target <= 1.2)\n",
                percentile(bridge.clicks, 0.5) / percentile(forwarder.clicks, 0.5),
                percentile(bridge.sets, 0.5) / percentile(forwarder.sets, 0.5));
    if (faults) {
        std::printf("  %d clicks or sets never arrived\n", faults);
        status = 1;
    }
    // Both are stopped before the streaming part, so the broker's CPU there is not shared with
    // their connections.
    stop_child(forwarder.pid);
    stop_child(bridge.pid);

    // ---- 64 panels streaming into one bridge; one C publisher beside it.
    std::vector<pty_pair> pairs(static_cast<size_t>(o.panels));
    std::vector<std::string> args = {o.bridge, "--broker", url, "--base-topic", "stream"};
    for (int k = 0; k < o.panels; k++)
        args.push_back("p" + std::to_string(k) + "=" + pairs[static_cast<size_t>(k)].path);
    const pid_t many = spawn(args, folder + "/bridge-many.log");
    for (int k = 0; k < o.panels; k++)
        wait_online(port, "stream/p" + std::to_string(k) + "/availability");

    // Widened before multiplying, so large counts do not overflow an int. The defaults give 64 *
    // 2000 = 128000.
    const uint64_t total = static_cast<uint64_t>(o.panels) * static_cast<uint64_t>(o.events);
    std::mutex lock;
    std::condition_variable came;
    // The value expected next from each panel, with one extra slot at the end for the C publisher.
    // That slot lets the second run count from 0 without resetting the others.
    std::vector<long long> next(static_cast<size_t>(o.panels) + 1, 0);
    stream_result r;
    steady::time_point last;
    client sub(port, "bench-stream-sub");
    sub.on_message = [&](const mosquitto_message *msg) {
        const auto now = steady::now();
        const char *t = msg->topic;
        size_t k;
        if (std::strcmp(t, "stream/c/event") == 0) {
            k = static_cast<size_t>(o.panels);
        } else if (std::strncmp(t, "stream/p", 8) == 0) {
            char *end;
            k = std::strtoul(t + 8, &end, 10);
            // For "stream/p12/event" strtoul gives 12 and leaves end at "/event". The range check
            // also protects the index into next.
            if (std::strcmp(end, "/event") != 0 || k >= static_cast<size_t>(o.panels)) {
                std::lock_guard<std::mutex> hold(lock);
                r.wrong_topic++;
                return;
            }
        } else {
            return;
        }
        const long long v = value_of(msg);
        std::lock_guard<std::mutex> hold(lock);
        // Compares with the expected value and then resumes from what came, so a single gap counts
        // once: 0, 1, 3, 4 gives one. A swap counts more: 0, 2, 1, 3 gives three.
        if (v != next[k]) r.out_of_order++;
        next[k] = v + 1;
        r.got++;
        last = now;
        came.notify_all();
    };
    // The + matches exactly one level, so this one subscription covers every panel and the C
    // publisher but not the availability topics.
    sub.subscribe("stream/+/event", 1);
    // wait_all: until total events came, or nothing for STALL_MS.
    auto wait_all = [&](uint64_t want) {
        std::unique_lock<std::mutex> hold(lock);
        // The limit is on silence, not on total time: each arrival wakes the loop and starts a new
        // wait, and a wait that ends with the count unchanged ends the loop. The caller sees a
        // shortfall as lost events.
        uint64_t seen = r.got;
        while (r.got < want) {
            came.wait_for(hold, std::chrono::milliseconds(STALL_MS));
            if (r.got == seen) break;
            seen = r.got;
        }
    };

    std::printf("%d panels streaming %d events each at once into one bridge, QoS 1, one "
                "subscriber; one C publisher the same number of events at QoS 1:\n",
                o.panels, o.events);
    const uint64_t cpu_before = cpu_ns(many);
    const uint64_t broker_before = cpu_ns(broker);
    const auto start = steady::now();
    {
        std::vector<std::thread> writers;
        // One thread per panel, because write_all blocks once a pty's buffer is full; a single
        // writer would feed the panels one after another instead of all at once.
        for (int k = 0; k < o.panels; k++)
            writers.emplace_back([&, k] {
                std::string bytes;
                for (int n = 0; n < o.events; n++)
                    bytes += "E+p.value=" + std::to_string(n) + "\r\n";
                write_all(pairs[static_cast<size_t>(k)].master, bytes.data(), bytes.size());
            });
        // Joining means only that the ptys have taken the bytes. Events may still be on their way,
        // which is what wait_all is for.
        for (auto &w : writers) w.join();
    }
    wait_all(total);
    const uint64_t cpu_after = cpu_ns(many);
    const uint64_t broker_after = cpu_ns(broker);
    stream_result bridge_result;
    {
        std::lock_guard<std::mutex> hold(lock);
        bridge_result = r;
        // The min keeps the unsigned subtraction from wrapping when duplicates, which QoS 1
        // permits, push got above total.
        bridge_result.lost = total - std::min(total, r.got);
        // Measured up to the last arrival rather than to now, so the silence before wait_all gives
        // up does not lower the rate.
        bridge_result.events_per_s = static_cast<double>(r.got) / (us_between(start, last) / 1e6);
        bridge_result.cpu_ns_per_event =
            r.got ? static_cast<double>(cpu_after - cpu_before) / static_cast<double>(r.got) : 0;
        bridge_result.broker_ns_per_event =
            r.got ? static_cast<double>(broker_after - broker_before) / static_cast<double>(r.got) : 0;
        // The subscriber and its handler stay in use for the C publisher, so the counters start
        // again from zero.
        r = stream_result();
    }
    print_stream("bridge, 64 panels", bridge_result, true);

    // One publisher, the same count of events of the same size.
    {
        // Publishes to the slot after the last panel's, with JSON that value_of can parse, so the
        // same handler checks its order.
        client pub(port, "bench-stream-pub");
        const uint64_t pub_broker_before = cpu_ns(broker);
        const auto pub_start = steady::now();
        for (uint64_t n = 0; n < total; n++)
            pub.publish("stream/c/event",
                        "{\"object\":\"p\",\"name\":\"value\",\"value\":\"" + std::to_string(n) +
                            "\"}",
                        1);
        wait_all(total);
        const uint64_t pub_broker_after = cpu_ns(broker);
        std::lock_guard<std::mutex> hold(lock);
        r.lost = total - std::min(total, r.got);
        r.broker_ns_per_event =
            r.got ? static_cast<double>(pub_broker_after - pub_broker_before) / static_cast<double>(r.got) : 0;
        r.events_per_s = static_cast<double>(r.got) / (us_between(pub_start, last) / 1e6);
    }
    print_stream("one C publisher", r, false);
    std::printf("  ratio bridge / C publisher, events per second: %.2f (target >= 0.8)\n",
                bridge_result.events_per_s / r.events_per_s);
    if (bridge_result.lost || bridge_result.out_of_order || bridge_result.wrong_topic || r.lost ||
        r.out_of_order)
        status = 1;

    // ---- idle with the 64 panels open.
    sleep(1);
    const uint64_t idle_before = cpu_ns(many);
    sleep(static_cast<unsigned>(o.idle_seconds));
    const uint64_t idle_after = cpu_ns(many);
    std::printf("Idle, %d panels open and quiet: bridge CPU %.3f ms in %d s (target < 10 ms in 5 "
                "s)\n",
                o.panels, static_cast<double>(idle_after - idle_before) / 1e6, o.idle_seconds);
    stop_child(many);
    // Stops the broker, the last child left, before its folder with the configuration and log is
    // removed.
    stop_children();
    mosquitto_lib_cleanup();
    // Reached only at the normal end. After die the folder stays, with the logs of the children in
    // it.
    std::string rm = "rm -rf '" + folder + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "bench_bridge: %s left\n", folder.c_str());
    return status;
}
