// Time per event through ring, line assembler and pump over the scripted in-memory link, with
// the trace going to a sink and with it switched off (a silent panel), next to a plain line splitter on the same
// bytes.
#include "link/com.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "panel/ostrel.h"
#include "panel/panel_private.h"
#include "tests/mem_com.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

using namespace ostrel_impl;

namespace {

constexpr int EVENTS = 10000;

// The default panel, which the panel operations work on.
ostrel_panel *const P = panel_default();

// The trace switched off as the library does it for a silent panel, or on to the console.
void set_trace(bool on) {
    static const trace_sink console = P->sink;
    P->sink = on ? console : trace_sink{nullptr, nullptr, nullptr, 0};
}

std::string burst_bytes(const char *end_mark) {
    std::string s;
    for (int i = 0; i < EVENTS; ++i)
        s += "E+p.value=" + std::to_string(i) + end_mark;
    return s;
}

// Standard output goes to /dev/null while a run measures, and back for the report.
class stdout_to_sink {
  public:
    stdout_to_sink() {
        std::fflush(stdout);
        std::cout.flush();
        saved_ = dup(1);
        const int sink = open("/dev/null", O_WRONLY);
        dup2(sink, 1);
        close(sink);
    }
    ~stdout_to_sink() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

void fresh_link(const std::string &bytes) {
    mem_com_reset();
    msg_reset(&P->msg);
    ctp_reset(&P->ctp);
    fifo_reset(&P->rx);
    panel_reset(P);
    // One chunk: every read takes as much as the ring has room for, as in a burst on a port.
    mem_com_script(bytes.data(), bytes.size());
    panel_start();
}

void receive(benchmark::State &state, bool trace, const char *end_mark) {
    const std::string bytes = burst_bytes(end_mark);
    stdout_to_sink sink;
    set_trace(trace);
    uint64_t reads = 0;
    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
    for (auto _ : state) {
        state.PauseTiming();
        fresh_link(bytes);
        state.ResumeTiming();
        int delivered = 0;
        while (delivered < EVENTS) {
            if (panel_poll_event(object, name, value) == 0)
                ++delivered;
            else if (mem_com_unread() == 0 && fifo_count(&P->rx) == 0)
                break;
        }
        benchmark::DoNotOptimize(value);
        if (delivered != EVENTS || std::strcmp(value, std::to_string(EVENTS - 1).c_str()) != 0) {
            set_trace(true);
            state.SkipWithError("events lost");
            break;
        }
        reads += mem_com.reads;
    }
    set_trace(true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * EVENTS);
    state.counters["reads/event"] =
        static_cast<double>(reads) / (static_cast<double>(state.iterations()) * EVENTS);
}

void receive_trace_sink(benchmark::State &state) {
    receive(state, true, "\r\n");
}
void receive_trace_off(benchmark::State &state) {
    receive(state, false, "\r\n");
}
void receive_trace_sink_lf(benchmark::State &state) {
    receive(state, true, "\n");
}

// The machine's limit for the same work: take the bytes through the same link in large reads,
// cut them at the end marks and split each line into object, name and value.
void plain_split(benchmark::State &state) {
    const std::string bytes = burst_bytes("\r\n");
    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
    for (auto _ : state) {
        state.PauseTiming();
        fresh_link(bytes);
        state.ResumeTiming();
        uint8_t buffer[4096];
        char line[CTP_BUF_SIZE];
        size_t used = 0;
        int delivered = 0;
        int32_t n;
        while ((n = com_read(buffer, sizeof buffer)) > 0) {
            for (int32_t i = 0; i < n; ++i) {
                const char c = static_cast<char>(buffer[i]);
                if (c != '\r' && c != '\n') {
                    if (used < sizeof line - 1) line[used++] = c;
                    continue;
                }
                line[used] = '\0';
                if (used > 2 && line[0] == 'E' && line[1] == '+') {
                    const char *dot = std::strchr(line + 2, '.');
                    const char *eq = dot ? std::strchr(dot + 1, '=') : nullptr;
                    if (eq) {
                        std::memcpy(object, line + 2, static_cast<size_t>(dot - line - 2));
                        object[dot - line - 2] = '\0';
                        std::memcpy(name, dot + 1, static_cast<size_t>(eq - dot - 1));
                        name[eq - dot - 1] = '\0';
                        std::strcpy(value, eq + 1);
                        ++delivered;
                    }
                }
                used = 0;
            }
        }
        benchmark::DoNotOptimize(object);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(value);
        if (delivered != EVENTS) {
            state.SkipWithError("events lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * EVENTS);
}

// A silent handle on the same link, polled as a program of one's own would, with buffers of a
// whole line each.
void receive_handle(benchmark::State &state) {
    const std::string bytes = burst_bytes("\r\n");
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = "mem";
    ostrel_panel *handle = nullptr;
    if (ostrel_new(&handle, &options) != OSTREL_OK) {
        state.SkipWithError("no handle");
        return;
    }
    char object[OSTREL_LINE_MAX + 1], name[OSTREL_LINE_MAX + 1], value[OSTREL_LINE_MAX + 1];
    for (auto _ : state) {
        state.PauseTiming();
        mem_com_reset();
        mem_com_script(bytes.data(), bytes.size());
        ostrel_open(handle);
        state.ResumeTiming();
        int delivered = 0;
        while (delivered < EVENTS &&
               ostrel_poll(handle, object, sizeof object, name, sizeof name, value, sizeof value,
                           UINT32_MAX) == OSTREL_OK)
            ++delivered;
        benchmark::DoNotOptimize(value);
        if (delivered != EVENTS || std::strcmp(value, std::to_string(EVENTS - 1).c_str()) != 0) {
            state.SkipWithError("events lost");
            break;
        }
    }
    ostrel_free(handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * EVENTS);
}

BENCHMARK(plain_split);
BENCHMARK(receive_handle);
BENCHMARK(receive_trace_off);
BENCHMARK(receive_trace_sink);
BENCHMARK(receive_trace_sink_lf);

// Keeps the CPU time per event of each run for the ratios printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With repetitions only their median counts.
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (run.error_occurred || (aggregate && run.aggregate_name != "median")) continue;
            if (!aggregate && run.repetitions > 1) continue;
            ns_per_event[run.run_name.function_name] =
                run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit) /
                EVENTS;
        }
    }
    std::map<std::string, double> ns_per_event;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto &t = reporter.ns_per_event;
    const auto at = [&](const char *name) {
        const auto it = t.find(name);
        return it == t.end() ? 0.0 : it->second;
    };
    std::printf("\nPer event (CPU): plain split %.1f ns, silent handle %.1f ns, receive path "
                "trace off %.1f ns, trace to /dev/null %.1f ns, LF-only lines %.1f ns\n",
                at("plain_split"), at("receive_handle"), at("receive_trace_off"),
                at("receive_trace_sink"), at("receive_trace_sink_lf"));
    if (at("plain_split") > 0 && at("receive_handle") > 0)
        std::printf("Ratio: silent handle / plain split %.2f (target <= 1.5)\n",
                    at("receive_handle") / at("plain_split"));
    if (at("plain_split") > 0 && at("receive_trace_off") > 0)
        std::printf("Ratios: receive path / plain split %.2f (trace off), %.2f (trace to sink); "
                    "trace share %.0f%%\n",
                    at("receive_trace_off") / at("plain_split"),
                    at("receive_trace_sink") / at("plain_split"),
                    100.0 * (1.0 - at("receive_trace_off") / at("receive_trace_sink")));
    return 0;
}
