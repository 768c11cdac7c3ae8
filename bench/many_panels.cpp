// Many panels in one poll() loop on one thread, on the handle interface as a program that
// drives a rig of panels would use it. 64 pty pairs, each fed by a writer thread of its own
// playing its panel:
//   stream  1, 8 and 64 handles taking bursts at once: events per second, the loop's CPU time
//           per event; every event checked (none lost, doubled, reordered or on the wrong
//           handle)
//   click   b1 clicks on one panel answered from the loop with two sets, round trip timed, with
//           the other 63 quiet and then streaming
//   memory  the process's heap and resident memory per handle
// Exits 1 when an event was lost, doubled, reordered or misplaced or a click got a wrong
// answer, 2 when something could not be set up; speed never fails it.
#include "bench_io.h"
#include <ostrel/ostrel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int PAIRS = 64;
// Events a handle hands over per turn of the loop at the most (--batch), so that one busy panel
// cannot hold up the others.
int batch = 64;
// A loop that sees nothing for this long has stalled: what has not come is lost.
constexpr int STALL_MS = 10000;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "bench_many: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string &what) {
    die(what + ": " + std::strerror(errno));
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

using bench_io::write_all;

// 64 handles with 64 pipe pairs for their wake-ups, 64 ports and 64 pty pairs of our own:
// more than some systems give a process by default.
void raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die_errno("getrlimit");
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die_errno("setrlimit");
}

uint64_t status_kb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

uint64_t heap_bytes() {
    return mallinfo2().uordblks;
}

struct pty_pair {
    int master = -1;
    int slave = -1; // held until the handle has opened the port, so the pair lives
    char path[64] = {};
};

// One panel: its pair, its handle and what its events must be.
struct panel {
    pty_pair pair;
    ostrel_panel *handle = nullptr;
    std::string object;    // "p17": each panel's events name their own
    uint64_t next = 0;     // the number the next event must carry
    uint64_t received = 0; // events taken from this handle in the current part
    bool held = false;     // the handle holds what the descriptor does not show
};

struct faults {
    uint64_t lost = 0, doubled = 0, out_of_order = 0, misplaced = 0, told_lost = 0;
    uint64_t wrong_clicks = 0;
    bool stalled = false;
    bool any() const {
        return lost || doubled || out_of_order || misplaced || told_lost || wrong_clicks || stalled;
    }
};

void print_faults(const faults &f) {
    std::printf("    %llu lost  %llu doubled  %llu out of order  %llu on the wrong handle  "
                "%llu told lost by the handles  %llu wrong answers%s\n",
                static_cast<unsigned long long>(f.lost),
                static_cast<unsigned long long>(f.doubled),
                static_cast<unsigned long long>(f.out_of_order),
                static_cast<unsigned long long>(f.misplaced),
                static_cast<unsigned long long>(f.told_lost),
                static_cast<unsigned long long>(f.wrong_clicks), f.stalled ? "  (stalled)" : "");
}

// "E+pK.value=N" CR LF for N in [first, first + count).
std::string stream_bytes(const std::string &object, uint64_t first, uint64_t count) {
    std::string out;
    out.reserve(static_cast<size_t>(count) * (object.size() + 16));
    char number[24];
    for (uint64_t n = first; n < first + count; ++n) {
        out += "E+";
        out += object;
        out += ".value=";
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(n));
        out += number;
        out += "\r\n";
    }
    return out;
}

// The loop's side: every panel in one poll() set, each ready handle drained a batch at a time.
class loop {
public:
    loop(std::vector<panel> &panels, size_t count, faults &f)
        : panels_(panels), count_(count), faults_(f), watch_(count) {
        for (size_t i = 0; i < count_; ++i) {
            watch_[i].fd = ostrel_fd(panels_[i].handle);
            watch_[i].events = POLLIN;
        }
    }

    // Answers each b1 click; false when the answer could not be sent.
    bool (*on_click)(ostrel_panel *) = nullptr;
    uint64_t polls = 0; // poll() calls made

    // Runs until done() says so or the loop stalls; false when it stalled.
    template <class Done> bool run(Done &&done) {
        steady::time_point last = steady::now();
        while (!done()) {
            bool held = false;
            for (size_t i = 0; i < count_; ++i)
                held = held || panels_[i].held;
            const int ready = poll(watch_.data(), static_cast<nfds_t>(count_), held ? 0 : 100);
            ++polls;
            if (ready < 0 && errno != EINTR) die_errno("poll");
            bool took = false;
            for (size_t i = 0; i < count_; ++i) {
                if (watch_[i].revents == 0 && !panels_[i].held) continue;
                took = take(panels_[i]) || took;
            }
            if (took) {
                last = steady::now();
            } else if (seconds_since(last) * 1000 > STALL_MS) {
                faults_.stalled = true;
                return false;
            }
        }
        return true;
    }

private:
    // Takes up to a batch of events from one handle; true when it took any.
    bool take(panel &p) {
        char object[OSTREL_LINE_MAX + 1], name[OSTREL_LINE_MAX + 1], value[OSTREL_LINE_MAX + 1];
        int taken = 0;
        for (; taken < batch; ++taken) {
            const int r = ostrel_poll(p.handle, object, sizeof object, name, sizeof name, value,
                                      sizeof value, 0);
            if (r == OSTREL_TIMEOUT) break;
            if (r == OSTREL_EVENTS_LOST) {
                ++faults_.told_lost;
                continue;
            }
            if (r != OSTREL_OK) die(p.object + ": " + ostrel_strerror(r));
            check(p, object, name, value);
        }
        p.held = ostrel_pending(p.handle) != 0;
        return taken > 0;
    }

    void check(panel &p, const char *object, const char *name, const char *value) {
        if (std::strcmp(object, "b1") == 0 && std::strcmp(name, "clicked") == 0 &&
            on_click != nullptr) {
            if (!on_click(p.handle)) ++faults_.wrong_clicks;
            return;
        }
        if (p.object != object || std::strcmp(name, "value") != 0) {
            ++faults_.misplaced;
            return;
        }
        char *end = nullptr;
        const uint64_t n = std::strtoull(value, &end, 10);
        if (*end != '\0') {
            ++faults_.misplaced;
            return;
        }
        ++p.received;
        if (n == p.next) {
            ++p.next;
        } else if (n < p.next) {
            ++faults_.doubled;
        } else {
            ++faults_.out_of_order;
            p.next = n + 1;
        }
    }

    std::vector<panel> &panels_;
    size_t count_;
    faults &faults_;
    std::vector<pollfd> watch_;
};

// The events each panel was sent and did not hand over are lost.
void count_lost(const std::vector<panel> &panels, size_t count,
                const std::vector<uint64_t> &sent, faults &f) {
    for (size_t i = 0; i < count; ++i)
        if (sent[i] > panels[i].received) f.lost += sent[i] - panels[i].received;
}

// Writers start together when go is set.
void wait_for(const std::atomic<bool> &go) {
    while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
}

std::vector<panel> open_panels() {
    std::vector<panel> panels(PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        panel &p = panels[i];
        if (openpty(&p.pair.master, &p.pair.slave, p.pair.path, nullptr, nullptr) != 0)
            die_errno("openpty");
        p.object = "p" + std::to_string(i);
    }
    return panels;
}

void make_handles(std::vector<panel> &panels) {
    for (panel &p : panels) {
        ostrel_options options;
        ostrel_options_init(&options);
        options.device = p.pair.path;
        const int r = ostrel_new(&p.handle, &options);
        if (r != OSTREL_OK) die(std::string("ostrel_new: ") + ostrel_strerror(r));
    }
}

void open_handles(std::vector<panel> &panels) {
    for (panel &p : panels) {
        const int r = ostrel_open(p.handle);
        if (r != OSTREL_OK)
            die(std::string(p.pair.path) + ": " + ostrel_strerror(r) + " " +
                ostrel_os_error(p.handle));
        close(p.pair.slave);
        p.pair.slave = -1;
    }
}

void reset(std::vector<panel> &panels) {
    for (panel &p : panels) {
        p.next = 0;
        p.received = 0;
        p.held = false;
    }
}

struct options {
    int rounds = 5;
    uint64_t events = 128000; // in all, per round of the stream part
    int clicks = 1000;
    uint64_t stream_rate = 2000; // events per second of each streaming panel in the click part
    bool run_stream = true, run_click = true, run_memory = true;
};

// Memory: heap and resident memory before and after the 64 handles are made, opened and have
// each taken a burst (their rings and queues in use).
bool memory(std::vector<panel> &panels, uint64_t rss_before, uint64_t heap_before) {
    const uint64_t heap_made = heap_bytes();
    const uint64_t rss_made = status_kb("VmRSS");
    open_handles(panels);
    faults f;
    std::vector<uint64_t> sent(PAIRS);
    // Written by this thread: a burst a pty takes without a reader (no threads yet, whose
    // stacks would be counted).
    for (int i = 0; i < PAIRS; ++i) {
        sent[i] = 100;
        const std::string bytes = stream_bytes(panels[i].object, 0, sent[i]);
        if (!write_all(panels[i].pair.master, bytes.data(), bytes.size())) die_errno("write");
    }
    loop l(panels, PAIRS, f);
    const uint64_t want = 100 * PAIRS;
    l.run([&] {
        uint64_t got = 0;
        for (const panel &p : panels)
            got += p.received;
        return got >= want;
    });
    count_lost(panels, PAIRS, sent, f);
    const uint64_t rss_used = status_kb("VmRSS");
    std::printf("Memory per handle: 64 handles made, opened and each given 100 events\n");
    std::printf("  heap %.0f bytes per handle (ostrel_new's one allocation)\n",
                static_cast<double>(heap_made - heap_before) / PAIRS);
    std::printf("  resident %.1f kB per handle made, %.1f kB per handle opened and in use "
                "(VmRSS %llu kB before the handles)\n",
                static_cast<double>(rss_made - rss_before) / PAIRS,
                static_cast<double>(rss_used - rss_before) / PAIRS,
                static_cast<unsigned long long>(rss_before));
    print_faults(f);
    reset(panels);
    return !f.any();
}

struct stream_round {
    double events_per_second;
    double cpu_ns_per_event;
    double events_per_poll;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// One round: count handles, each fed total / count events by its own writer, all at once.
stream_round stream_once(std::vector<panel> &panels, size_t count, uint64_t total, faults &f) {
    const uint64_t each = total / count;
    std::vector<std::string> bytes(count);
    std::vector<uint64_t> sent(count, each);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = stream_bytes(panels[i].object, 0, each);
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (size_t i = 0; i < count; ++i)
        writers.emplace_back([&, i] {
            wait_for(go);
            if (!write_all(panels[i].pair.master, bytes[i].data(), bytes[i].size()))
                die_errno("write to " + panels[i].object);
        });
    loop l(panels, count, f);
    const uint64_t want = each * count;
    const uint64_t cpu_start = thread_cpu_ns();
    const steady::time_point start = steady::now();
    go.store(true, std::memory_order_release);
    uint64_t got = 0;
    l.run([&] {
        got = 0;
        for (size_t i = 0; i < count; ++i)
            got += panels[i].received;
        return got >= want;
    });
    const double seconds = seconds_since(start);
    const uint64_t cpu = thread_cpu_ns() - cpu_start;
    for (std::thread &t : writers)
        t.join();
    count_lost(panels, count, sent, f);
    reset(panels);
    return {static_cast<double>(got) / seconds, static_cast<double>(cpu) / static_cast<double>(got),
            static_cast<double>(got) / static_cast<double>(l.polls)};
}

bool stream(std::vector<panel> &panels, const options &o) {
    std::printf("Many panels in one poll() loop, one thread: %llu events \"E+pK.value=N\" CR LF "
                "per round spread over the handles, each pair fed by a writer thread of its own, "
                "all at once; %d rounds, median (min-max); CPU time of the loop's thread\n",
                static_cast<unsigned long long>(o.events), o.rounds);
    bool ok = true;
    double cpu_at_one = 0, cpu_at_all = 0;
    for (size_t count : {size_t(1), size_t(8), size_t(PAIRS)}) {
        faults f;
        std::vector<double> rate, cpu, per_poll;
        for (int round = 0; round < o.rounds; ++round) {
            const stream_round r = stream_once(panels, count, o.events, f);
            rate.push_back(r.events_per_second);
            cpu.push_back(r.cpu_ns_per_event);
            per_poll.push_back(r.events_per_poll);
        }
        std::printf("  %2zu handles  %9.0f events/s (%.0f-%.0f)  CPU %6.1f ns per event "
                    "(%.1f-%.1f)  %.0f events per poll()\n",
                    count, median(rate), *std::min_element(rate.begin(), rate.end()),
                    *std::max_element(rate.begin(), rate.end()), median(cpu),
                    *std::min_element(cpu.begin(), cpu.end()),
                    *std::max_element(cpu.begin(), cpu.end()), median(per_poll));
        print_faults(f);
        ok = ok && !f.any();
        if (count == 1) cpu_at_one = median(cpu);
        if (count == PAIRS) cpu_at_all = median(cpu);
    }
    std::printf("  ratio CPU per event, 64 handles / 1 handle: %.2f (target <= 1.2)\n",
                cpu_at_all / cpu_at_one);
    return ok;
}

// The click part's clicked panel: its answer must be the two sets, nothing else.
const char CLICK[] = "E+b1.clicked=1\r\n";
const char ANSWER[] = "e1.text=\"button1 clicked\"\ra1.value=1.gif\r";

bool answer_click(ostrel_panel *handle) {
    return ostrel_set(handle, "e1", "text", "\"button1 clicked\"") == OSTREL_OK &&
           ostrel_set(handle, "a1", "value", "1.gif") == OSTREL_OK;
}

// Clicks on panel 0 one after another from a thread of their own, each timed from writing the
// click to having read the whole answer; returns the round trips in microseconds.
// The round trips in microseconds; *streamed: the events per second the loop took from the
// other panels meanwhile.
std::vector<double> click_once(std::vector<panel> &panels, size_t count, int clicks, uint64_t rate,
                               faults &f, double *streamed) {
    const steady::time_point start = steady::now();
    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint64_t>> sent(PAIRS);
    std::atomic<size_t> streaming{0}; // streamers that have not ended yet
    std::vector<std::thread> streamers;
    // The other panels stream at rate events per second each, a tick's worth every 10 ms.
    for (size_t i = 1; rate > 0 && i < panels.size(); ++i) {
        ++streaming;
        streamers.emplace_back([&, i] {
            const uint64_t per_tick = std::max<uint64_t>(1, rate / 100);
            timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string bytes = stream_bytes(panels[i].object, sent[i], per_tick);
                if (!write_all(panels[i].pair.master, bytes.data(), bytes.size()))
                    die_errno("write to " + panels[i].object);
                sent[i].fetch_add(per_tick);
                next.tv_nsec += 10000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            --streaming;
        });
    }
    std::vector<double> trips;
    uint64_t wrong = 0;
    std::atomic<bool> clicked{false};
    std::thread clicker([&] {
        // The streams run a while before the first click.
        std::this_thread::sleep_for(std::chrono::milliseconds(rate > 0 ? 200 : 0));
        const int master = panels[0].pair.master;
        const size_t want = sizeof ANSWER - 1;
        for (int c = 0; c < clicks; ++c) {
            const steady::time_point start = steady::now();
            if (!write_all(master, CLICK, sizeof CLICK - 1)) die_errno("write the click");
            std::string got;
            while (got.size() < want) {
                pollfd w = {master, POLLIN, 0};
                if (poll(&w, 1, STALL_MS) <= 0) break;
                char buffer[256];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            trips.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
            if (got != ANSWER) {
                ++wrong;
                break;
            }
        }
        clicked.store(true);
    });
    loop l(panels, count, f);
    l.on_click = answer_click;
    l.run([&] { return clicked.load(); });
    clicker.join();
    f.wrong_clicks += wrong;
    uint64_t taken = 0;
    for (size_t i = 1; i < panels.size(); ++i)
        taken += panels[i].received;
    *streamed = static_cast<double>(taken) / seconds_since(start);
    // The loop goes on while the streams end (a writer may wait for room) and until what they
    // sent is taken in and checked.
    stop.store(true);
    l.run([&] {
        if (streaming.load() != 0) return false;
        for (size_t i = 1; i < panels.size(); ++i)
            if (panels[i].received < sent[i]) return false;
        return true;
    });
    for (std::thread &t : streamers)
        t.join();
    std::vector<uint64_t> total(PAIRS);
    for (size_t i = 0; i < PAIRS; ++i)
        total[i] = sent[i];
    count_lost(panels, PAIRS, total, f);
    reset(panels);
    return trips;
}

bool click(std::vector<panel> &panels, const options &o) {
    std::printf("Click round trip in the loop: %d sequential b1 clicks on one panel, answered "
                "from the loop with its two sets, click line written to both set lines read\n",
                o.clicks);
    struct variant {
        size_t count;
        uint64_t rate;
        std::string who;
    };
    const variant variants[] = {
        {1, 0, "1 handle in the loop"},
        {PAIRS, 0, "64 handles, the other 63 quiet"},
        {PAIRS, o.stream_rate,
         "64 handles, the other 63 streaming " + std::to_string(o.stream_rate) + "/s each"}};
    bool ok = true;
    double p99[3] = {};
    for (size_t v = 0; v < 3; ++v) {
        faults f;
        double streamed = 0;
        const std::vector<double> trips =
            click_once(panels, variants[v].count, o.clicks, variants[v].rate, f, &streamed);
        p99[v] = percentile(trips, 0.99);
        std::printf("  %-50s p50 %7.1f us  p99 %7.1f us  %d clicks", variants[v].who.c_str(),
                    percentile(trips, 0.5), p99[v], static_cast<int>(trips.size()));
        if (variants[v].rate > 0) std::printf(", %.0f events/s taken in all", streamed);
        std::printf("\n");
        print_faults(f);
        ok = ok && !f.any() && static_cast<int>(trips.size()) == o.clicks;
    }
    std::printf("  ratio p99 streaming / quiet: %.2f (target <= 2); 64 quiet / 1: %.2f\n",
                p99[2] / p99[1], p99[1] / p99[0]);
    return ok;
}

[[noreturn]] void usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: bench_many [--rounds N] [--events N] [--clicks N] [--stream-rate N]\n"
                 "                  [--batch N] [--only stream|click|memory]\n"
                 "  --events N       events per round of the stream part, spread over the "
                 "handles (128000)\n"
                 "  --stream-rate N  events per second of each of the 63 streaming panels in "
                 "the click part (2000; 100000, the most, is flat out)\n"
                 "  --batch N        events the loop takes from one handle per turn at the "
                 "most (64)\n");
    std::exit(status);
}

uint64_t to_number(const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || v == 0 || v > 100000000) usage(2);
    return v;
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            usage(0);
        } else if (a == "--rounds" && has_value) {
            o.rounds = static_cast<int>(std::min<uint64_t>(to_number(argv[++i]), 1000));
        } else if (a == "--events" && has_value) {
            o.events = std::max<uint64_t>(to_number(argv[++i]), PAIRS);
        } else if (a == "--clicks" && has_value) {
            o.clicks = static_cast<int>(std::min<uint64_t>(to_number(argv[++i]), 1000000));
        } else if (a == "--stream-rate" && has_value) {
            // Beyond what one loop takes in: the writers then wait for room, as flat out.
            o.stream_rate = std::min<uint64_t>(to_number(argv[++i]), 100000);
        } else if (a == "--batch" && has_value) {
            batch = static_cast<int>(std::min<uint64_t>(to_number(argv[++i]), 100000));
        } else if (a == "--only" && has_value) {
            const std::string part = argv[++i];
            o.run_stream = part == "stream";
            o.run_click = part == "click";
            o.run_memory = part == "memory";
            if (!o.run_stream && !o.run_click && !o.run_memory) usage(2);
        } else {
            usage(2);
        }
    }
    return o;
}

} // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    raise_descriptor_limit();
    std::vector<panel> panels = open_panels();
    const uint64_t rss_before = status_kb("VmRSS");
    const uint64_t heap_before = heap_bytes();
    make_handles(panels);
    bool ok = true;
    if (o.run_memory) {
        ok = memory(panels, rss_before, heap_before);
    } else {
        open_handles(panels);
    }
    if (o.run_stream) ok = stream(panels, o) && ok;
    if (o.run_click) ok = click(panels, o) && ok;
    for (panel &p : panels) {
        ostrel_free(p.handle);
        close(p.pair.master);
    }
    return ok ? 0 : 1;
}
