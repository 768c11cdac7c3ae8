// panel_sim: plays the display panel on a pty; here its options, the start and end of a run.
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"
#include "tools/panel_sim/sim_web.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs one simulated panel session from the command line to the exit status. The options are read
// into the shared `sim` state, then main loads the layout, opens the scripts, sets up the device
// and signal handlers, and starts the host program last. Scripts run one after another until one
// does not end well or the run is interrupted. finish then serves if asked, stops the host, drains
// its output, makes the closing checks and turns `sim.failures` and the script outcome into a
// status. Setup order matters, since the host may use the device as soon as it starts.
const char *const USAGE = R"(usage: panel_sim [OPTIONS] [-- PROGRAM [ARGS...]]

Plays the display panel at the master end of a pseudo-terminal pair. With a
PROGRAM, starts it with the device path (the pty's slave, or the --link path)
as its last argument (or in place of every "{tty}" in ARGS) and captures its
standard output and error; without one, prints the path for a host started by
hand. Runs the script, answering the host all the while: sets get "C+" ("C-"
for an unknown object, "C?" for a line it does not understand), queries get
"Q+object.property=value" from its state or "Q-object.property=" for what it
does not hold. Lines it sends end in CR LF.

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
      --link PATH          make PATH a symbolic link to the slave and give the
                           host PATH as its device; needed by unplug and replug
      --tcp [ADDRESS:]PORT the panel on a TCP port of its own instead of a pty,
                           raw (ADDRESS 127.0.0.1 unless given; PORT 0 picks a
                           free port): the device path is socket://ADDRESS:PORT;
                           one host at a time, a second is told "Port already
                           in use"; unplug closes the port, replug listens again;
                           a link to nothing (left by a killed run) is replaced,
                           anything else under PATH is left alone
      --expect-console F   the host's whole standard output must match file F
      --expect-stderr F    the host's whole standard error must match file F
      --write-console F    write the host's standard output to file F
      --layout NAME|FILE   the pages and objects the panel holds: a built-in
                           layout ("ostrel", the default: the widget demo's
                           two pages; "tempctl": the temperature demo's page)
                           or a layout file (below)
      --web [ADDRESS:]PORT show the panel live in a web browser at
                           http://ADDRESS:PORT/ (ADDRESS 127.0.0.1 unless
                           given; PORT 0 picks a free port); prints the URL.
                           In the page, buttons click, a slider sends its
                           value, and Unplug, Replug, acks and replies do what
                           the script commands of those names do. On an
                           address other machines reach (0.0.0.0, say) it
                           warns, and every request needs the token printed
                           in the URL
      --web-allow HOST[,HOST...]
                           beyond loopback, these hosts need no token; may be
                           repeated
      --images DIR         pictures for the view: a picture showing "1.gif"
                           draws DIR/1.gif; nothing outside DIR is served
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
  wait-open                wait until the host has opened its port, after a
                           replug the new one (sending waits for this itself)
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
  unplug                   pull the cable: the --link path goes away and the
                           panel's end is closed, so the host loses its port
                           and cannot open it till a replug
  replug                   plug in again: a new pty under the --link path,
                           the same objects; the host must open it anew
                           (sending waits for that, as does wait-open)
Texts take the escapes \r \n \t \0 \\ \" \xHH. In expected texts and files
"{*}" stands for any text and "{tty}" for the device path the host is given.
Console lines are compared without a carriage return before their line feed.

Layout file, one line each ("#" starts a comment):
  panel WIDTH HEIGHT       the screen's size in pixels (default 480 272)
  page NAME                a page; the objects below are on it; the first
                           page is the visible one
  KIND NAME X Y W H [PROPERTY=VALUE...]
                           an object: KIND text, picture, button, number or
                           slider; position and size in pixels; properties as
                           the host reads them back (text="Hi" keeps its
                           quotes; a quoted value may hold spaces). The view
                           draws a text's text, a button's text (or its name),
                           a picture's or number's value; a slider also takes
                           min= and max= and lets the person send its value
Names are letters, digits and "_". A bad file is named with its line, and
panel_sim exits with status 2. Example:
  page main
  text t0 10 10 300 40 text="Hello"
  button ok 10 60 80 40
  slider p 10 110 300 60 value=20 min=0 max=40

Exit status: 0 all held, 1 an expectation failed, 2 usage or script error,
3 setup error, 130 interrupted.
)";

// Reads the whole file first and splits it afterwards, so a line may be longer than the buffer. On
// a file that cannot be opened it reports the failure itself and leaves *lines untouched, so a
// caller just returns.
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
        // A last line without a line feed still counts. "a\r\nb" gives "a" and "b".
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        // One carriage return at most is dropped, so files with CR LF ends compare equal to
        // console lines, which are kept without it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        // Steps over the line feed. A file ending in one leaves `at` equal to the size, so no
        // empty line is added after it, while "a\n\nb" does keep its empty middle line.
        at = end + 1;
    }
    return true;
}

// Compares captured output with a file of patterns, line by line from the start, and reports the
// first difference only. Nothing is realigned after it: one extra line in the output shows up as a
// mismatch at that place. The expected line is the pattern and the captured line the text, so
// "{*}" and "{tty}" have their meaning on the file's side.
void compare_output(const char *what, const std::string &path, const line_list &lines) {
    std::vector<std::string> expected;
    if (!read_file(path, &expected)) return;
    // A nonzero `first` means the oldest lines were dropped, so line i of the file would be held
    // against the wrong line of output.
    if (lines.first != 0) {
        fail(std::string("the ") + what + " had " + std::to_string(lines.count()) +
             " lines, more than are kept; it is not compared with " + path);
        return;
    }
    const std::deque<std::string> &actual = lines.kept;
    size_t i = 0;
    while (i < expected.size() && i < actual.size() &&
           sim_match(sim_with_tty(expected[i], device_path()), actual[i]))
        ++i;
    // Both sides must be used up. If only one is, the loop ended because the other still has
    // lines, and that is a difference too.
    if (i == expected.size() && i == actual.size()) return;
    const std::string at = std::string(what) + " line " + std::to_string(i + 1) + " (" + path + ")";
    // The ended cases come first because expected[i] or actual[i] does not exist once its side is
    // used up.
    if (i == actual.size())
        fail(at + ": expected " + quoted(expected[i]) + ", but the output ended");
    else if (i == expected.size())
        fail(at + ": expected the end, got " + quoted(actual[i]));
    else
        fail(at + ": expected " + quoted(expected[i]) + ", got " + quoted(actual[i]));
    // The whole output follows the failure, with ">> " before the line that differs. When the
    // output ended too early, i equals its size and no line is marked.
    say("[sim] the whole " + std::string(what) + ", " + std::to_string(actual.size()) + " lines:");
    for (size_t k = 0; k < actual.size(); ++k)
        say((k == i ? ">> " : "   ") + sim_show(actual[k]));
}

// Ends a run whose scripts gave `result`. The steps depend on their order: serving needs the host
// alive, the strict check and the exit check come before or around stopping it, and the output is
// written and compared only after the pipes have been drained. The --link path is removed before
// any status is returned.
int finish(outcome result) {
    if (result == outcome::ok && sim.opt.serve && !sim.interrupted) {
        // No script looks at lines any more: only --strict, and comparing the whole output.
        if (!sim.opt.strict) lines_unwatch(&sim.host_lines);
        // Nothing takes console lines one by one while serving, whether or not --strict is on;
        // host lines stay watched under --strict because they are checked below.
        lines_unwatch(&sim.host.out.lines);
        info("serving; Ctrl-C stops");
        // There is no deadline here: the wait ends with the host's exit or an interruption.
        serve_until([] { return sim.host.exited; }, Clock::time_point::max());
        // Ctrl-C is the normal way to end serving, so it must not turn into the interrupted status
        // at the end. An interruption during the scripts skips this block and keeps its flag.
        sim.interrupted = false;
    }
    if (result == outcome::ok && sim.opt.strict) {
        // Lines that were dropped can no longer be listed, so they are reported as one number;
        // those still kept are then taken and reported one at a time, three leftover lines giving
        // three failures.
        const size_t gone = lines_gap(&sim.host_lines);
        if (gone != 0)
            fail("the host sent " + std::to_string(gone) +
                 " lines that went unkept (more waited than are kept), which no expectation took");
        for (std::string line; lines_next(&sim.host_lines, &line);)
            fail("the host sent " + quoted(line) + ", which no expectation took");
    }
    // Noted before stop_host, so that an end brought about by stopping the host is not taken for
    // one of its own.
    const bool exited_by_itself = sim.host.exited;
    // The host is stopped on every outcome, a script error included.
    stop_host();
    // An exit that the script has already checked is no failure, and with --serve the host may
    // exit as it likes. After a failed or bad script the exit is not reported as a further
    // problem.
    if (exited_by_itself && !sim.host.exit_checked && result == outcome::ok && !sim.opt.serve)
        fail("the host exited with " + describe_status(sim.host.status) +
             " while nothing expected it to");
    // Whatever the host wrote last is read before the output is compared; a process that it
    // left behind may hold the pipes open, so what is not there now is not waited for.
    for (console *c : {&sim.host.out, &sim.host.err}) {
        // A console whose pipe is already closed has nothing more to give.
        if (c->fd < 0) continue;
        console_read(c);
        // console_read can itself leave fd at -1, hence the second test: only a pipe still open
        // here is closed here and has its last line finished.
        if (c->fd >= 0) {
            close(c->fd);
            c->fd = -1;
            console_last_line(c);
        }
    }

    // The file is written whatever the outcome, so the output of a failed run can be looked at.
    // This comes before the comparison, and a failure in writing therefore also keeps the
    // comparison from running.
    if (!sim.opt.write_console.empty()) {
        FILE *file = std::fopen(sim.opt.write_console.c_str(), "wb");
        if (file == nullptr) {
            fail("cannot write " + sim.opt.write_console + ": " + std::strerror(errno));
        } else {
            // Each kept line gets a plain line feed, even if the host's output did not end in one.
            for (const std::string &line : sim.host.out.lines.kept)
                std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
            if (sim.host.out.lines.first != 0)
                fail(sim.opt.write_console + " lacks the first " +
                     std::to_string(sim.host.out.lines.first) +
                     " lines of the console, more than are kept");
        }
    }
    // The files are compared only after a run with no problem so far, since a run cut short would
    // differ from them anyway. Both comparisons are made even if the first one fails.
    if (sim.failures == 0 && result == outcome::ok) {
        if (!sim.opt.expect_console.empty())
            compare_output("console", sim.opt.expect_console, sim.host.out.lines);
        if (!sim.opt.expect_stderr.empty())
            compare_output("standard error", sim.opt.expect_stderr, sim.host.err.lines);
    }
    remove_link();

    // The first case that holds decides the status: a script error outranks failed expectations,
    // and these outrank an interruption. A run interrupted after one failure thus ends with
    // EXIT_FAILED, not EXIT_INTERRUPTED.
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

// ---- the command line

bool parse_ms(const char *text, int *out) {
    return parse_count(text, out);
}

// "[ADDRESS:]PORT", an IPv6 address in brackets; the port from 0 to 65535. The address is left
// as it was when none is given.
bool parse_address(const std::string &text, std::string *address, int *port_out) {
    // Without any colon the whole text is the port, and the address keeps its default.
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:8080" has "]:" at index 4, so the address is the 3 characters from index 1,
        // "::1", and the port starts at index 6. A missing "]:" or empty brackets are refused.
        const size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) return false;
        *address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        const size_t colon = text.rfind(':');
        // Exactly one colon with something before it is accepted. ":80" is refused, and so is
        // "::1:80", where address and port could not be told apart without brackets.
        if (colon == 0 || text.find(':') != colon) return false;
        *address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int number = 0;
    // The length is tested first, so the number has at most five digits and fits an int before it
    // is held against 65535. "000080" is refused for its length.
    if (port.size() > 5 || !parse_count(port, &number) || number > 65535) return false;
    *port_out = number;
    return true;
}

// Prints the reason and the whole help to standard error and returns the status, so that callers
// can return the call itself.
int usage_error(const std::string &why) {
    std::fprintf(stderr, "panel_sim: %s\n%s", why.c_str(), USAGE);
    return EXIT_USAGE;
}

// Fills *opt from the arguments, left to right. A result of 0 or more is the exit status to end
// with, for help or an error; -1 means go on. A later single-valued option replaces an earlier
// one, while scripts and allowed hosts add up. Conditions between options are left to main, so
// their order does not matter.
int parse_options(int argc, char **argv, options *opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves `i` past it, whatever it looks
        // like; this lets "-s -" name standard input. It fails only at the end of the arguments.
        const auto value = [&](const char **out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        // Everything after "--" belongs to the program, even words that are options here, so
        // parsing stops.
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
        } else if (arg == "--web" || arg == "--tcp") {
            const bool web = arg == "--web";
            // One branch serves both options: `web` picks which address and port are filled, and
            // below which switch is turned on. With a bare port the preset address stays.
            if (!value(&v) || !parse_address(v, web ? &opt->web_address : &opt->tcp_address,
                                             web ? &opt->web_port : &opt->tcp_port))
                return usage_error(arg + " needs [ADDRESS:]PORT, PORT from 0 to 65535");
            (web ? opt->web : opt->tcp) = true;
        } else if (arg == "--web-allow") {
            // An empty value is refused here because the loop below would not run for it and would
            // accept it silently.
            if (!value(&v) || *v == '\0') return usage_error("--web-allow needs HOST[,HOST...]");
            for (std::string hosts = v; !hosts.empty();) {
                const size_t comma = hosts.find(',');
                const std::string host = hosts.substr(0, comma);
                // Catches an empty name at the front or in the middle, as in ",a" or "a,,b".
                if (host.empty()) return usage_error("--web-allow needs HOST[,HOST...]");
                opt->web_allow.push_back(host);
                hosts = comma == std::string::npos ? "" : hosts.substr(comma + 1);
                // "a," leaves nothing after its comma, which would end the loop as if the list
                // were complete; a comma must be followed by a name.
                if (comma != std::string::npos && hosts.empty())
                    return usage_error("--web-allow needs HOST[,HOST...]");
            }
        } else if (arg == "--layout" || arg == "--images") {
            if (!value(&v) || *v == '\0')
                return usage_error(arg + (arg == "--layout" ? " needs a name or a file" : " needs a folder"));
            (arg == "--layout" ? opt->layout : opt->images) = v;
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
            // The chained conditional yields the chosen member itself, so the assignment goes
            // straight into that option.
            if (!value(&v)) return usage_error(arg + " needs a file");
            (arg == "--link"             ? opt->link
             : arg == "--expect-console" ? opt->expect_console
             : arg == "--expect-stderr"  ? opt->expect_stderr
                                         : opt->write_console) = v;
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    // No exit status is negative here, so -1 is free to mean that the run goes on.
    return -1;
}

} // namespace

// Sets the run up in an order where each step finds what it needs, runs the scripts and leaves the
// closing work to finish. Failures before the host starts return at once, with EXIT_USAGE for what
// the user wrote and EXIT_SETUP for what the system refused.
int main(int argc, char **argv) {
    const int parsed = parse_options(argc, argv, &sim.opt);
    if (parsed >= 0) return parsed;
    sim.timeout_ms = sim.opt.timeout_ms;
    // Tested after all options are read, so "--images DIR --web 0" is as good as the other order.
    if (!sim.opt.images.empty() && !sim.opt.web) return usage_error("--images needs --web");
    if (!sim.opt.web_allow.empty() && !sim.opt.web) return usage_error("--web-allow needs --web");
    std::string error;
    // The layout must be in place before sim_panel_init, which is handed the panel holding it.
    if (!layout_load(sim.opt.layout, &sim.panel.layout, &error)) {
        std::fprintf(stderr, "panel_sim: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    sim_panel_init(&sim.panel);
    sim.host_lines.name = "host lines";
    sim.host.out.lines.name = "lines of the host's standard output";
    sim.host.err.lines.name = "lines of the host's standard error";
    // The whole output is kept only for comparing or writing it at the end; no expectation
    // looks at standard error line by line.
    sim.host.out.lines.whole = !sim.opt.expect_console.empty() || !sim.opt.write_console.empty();
    sim.host.err.lines.whole = !sim.opt.expect_stderr.empty();
    lines_unwatch(&sim.host.err.lines);

    std::vector<script_source> sources;
    // Standard input becomes an ordinary entry, so the loop below needs no special case for a run
    // without --script.
    if (sim.opt.scripts.empty()) sim.opt.scripts.push_back("-");
    for (const std::string &path : sim.opt.scripts) {
        script_source source;
        source.name = path == "-" ? "stdin" : path;
        // All scripts are opened before a device or host exists, so a wrong file name ends the run
        // with nothing to undo. O_CLOEXEC keeps the files from being passed on to the host
        // program.
        source.fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source.fd < 0) {
            std::fprintf(stderr, "panel_sim: cannot read %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return EXIT_SETUP;
        }
        source.terminal = isatty(source.fd) != 0;
        struct stat status;
        // The type is looked at only if fstat succeeded, as `status` is otherwise unset; a source
        // that cannot be examined counts as not regular.
        source.regular = fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode);
        sources.push_back(source);
    }

    // Made before the signal handlers are installed. Being non-blocking, a full pipe cannot stall
    // a writer, nor an empty one a reader.
    if (pipe2(sim.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "panel_sim: pipe: %s\n", std::strerror(errno));
        return EXIT_SETUP;
    }
    if (sim.opt.tcp && !sim.opt.link.empty()) return usage_error("--tcp and --link exclude each other");
    // Both functions return true on success and fill `error` otherwise; just one of them runs.
    if (sim.opt.tcp ? !tcp_listen(&error) : !open_pty(&error)) {
        say("panel_sim: " + error);
        return EXIT_SETUP;
    }
    struct sigaction action;
    // Clearing the structure also leaves the signal mask empty, so no further signals are blocked
    // while the handler runs.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    // A read or write cut off by a signal is resumed instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    // Installed before start_host, so that even a host that exits at once is noticed.
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!sim.opt.link.empty() && !make_link(&error)) {
        std::fprintf(stderr, "panel_sim: %s\n", error.c_str());
        return EXIT_SETUP;
    }
    // From here on the link may exist, so each failing setup step removes it before returning.
    if (sim.opt.web && !web_start(&error)) {
        std::fprintf(stderr, "panel_sim: %s\n", error.c_str());
        remove_link();
        return EXIT_SETUP;
    }
    // Without a program the path is printed for a host started by hand; otherwise the host starts
    // now, when device, link and web view are ready.
    if (sim.opt.program.empty()) {
        say("[sim] device " + sim.tty +
            (sim.opt.link.empty() ? "" : " (also " + sim.opt.link + ")"));
    } else if (!start_host()) {
        web_stop();
        remove_link();
        return EXIT_SETUP;
    }

    outcome result = outcome::ok;
    // The sources share one panel and one host, so a later script carries on from the state an
    // earlier one left. The first bad or failed outcome, or an interruption, skips the rest.
    for (script_source &source : sources) {
        result = run_script(&source);
        if (result != outcome::ok || sim.interrupted) break;
    }
    // finish comes before web_stop because --serve does its serving in there, and the browser view
    // has to stay up meanwhile.
    const int status = finish(result);
    web_stop();
    return status;
}
