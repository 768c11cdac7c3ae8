// The script language: reading script lines, running commands, the expectations.
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An expectation that comes after lines went unkept fails: what it looks for may be among them.
bool no_gap(line_list *list, const std::string &wanted) {
    // The expectations ask this on each pass of their loops, since lines can also go unkept while
    // they wait.
    const size_t gone = lines_gap(list);
    if (gone == 0) return true;
    fail(wanted + ", but " + std::to_string(gone) + " " + list->name +
         " went unkept before it looked (more waited than are kept)");
    return false;
}

// With pass_over (await) lines that do not match are skipped; without it (expect) the first one
// fails. Lines already there are tried before the exit, the closed port and the deadline are
// looked at, so a line sent just before the host ended still counts, and so does one that is there
// when the timeout is 0.
bool expect_host(const std::string &pattern, bool pass_over) {
    // Set once for the whole wait, so lines passed over do not lengthen it.
    const Clock::time_point deadline = after_ms(sim.timeout_ms);
    for (;;) {
        if (!no_gap(&sim.host_lines, "expected host line " + quoted(pattern))) return false;
        std::string line;
        while (lines_next(&sim.host_lines, &line)) {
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
            fail(wanted + (sim.unplugged ? ", but the device is unplugged"
                                         : ", but the panel's end is closed"));
            return false;
        }
        // An interrupt ends the wait without reporting a failed expectation.
        if (sim.interrupted) return false;
        if (Clock::now() >= deadline) {
            // Bytes that came without a line end are shown, which tells a host that forgot the end
            // mark from a silent one.
            fail(wanted + " within " + std::to_string(sim.timeout_ms) + " ms, got " +
                 (sim.host_partial.length == 0 ? std::string("nothing")
                                               : quoted(sim.host_partial.kept) + " without its CR"));
            return false;
        }
        pump(deadline);
    }
}

// Works as expect_host does, on the host program's output.
bool expect_console(const std::string &pattern, bool pass_over) {
    console *c = &sim.host.out;
    const Clock::time_point deadline = after_ms(sim.timeout_ms);
    for (;;) {
        if (!no_gap(&c->lines, "expected console line " + quoted(pattern))) return false;
        std::string line;
        while (lines_next(&c->lines, &line)) {
            if (sim_match(pattern, line)) return true;
            if (!pass_over) {
                fail("expected console line " + quoted(pattern) + ", got " + quoted(line));
                return false;
            }
        }
        const std::string wanted = "expected console line " + quoted(pattern);
        // The end of the output is what ends the wait early, not the host's exit: text written
        // before the exit may still be unread in the pipe.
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
    line_list &lines = sim.host_lines;
    // Only lines that come after this point count; ones that arrived earlier and were not yet
    // looked at do not fail the check.
    const size_t before = lines.count();
    serve_until([&lines, before] { return lines.count() > before; }, after_ms(ms));
    if (lines.count() == before) return true;
    // The count runs over all lines, while kept starts at number first. With before 12 and first
    // 10, the new line is kept[2]; with first 13 it is no longer kept.
    const std::string got =
        before >= lines.first ? quoted(lines.kept[before - lines.first]) : "a line that went unkept";
    lines_pass(&lines);
    fail("expected no host line within " + std::to_string(ms) + " ms, got " + got);
    return false;
}

bool expect_exit(int status) {
    // Without a program started by the simulator there is no exit to wait for, so this fails at
    // once instead of at the timeout.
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
    // Marked before the status is compared, so an exit with the wrong status counts as checked
    // too.
    sim.host.exit_checked = true;
    // A host killed by a signal has no exit status and so matches no number, not even 0.
    if (WIFEXITED(sim.host.status) && WEXITSTATUS(sim.host.status) == status) return true;
    fail("expected the host to exit with status " + std::to_string(status) + ", got " +
         describe_status(sim.host.status));
    return false;
}

// Takes the next word of rest off its front, with the one space after it.
std::string take_word(std::string *rest) {
    // Skips all leading spaces but removes just one after the word, so a text argument keeps its
    // own: from "send  hi" it takes "send" and leaves " hi". An empty rest gives an empty word.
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

// For a script that cannot be carried out as written, as opposed to outcome::failed for a command
// that was understood but did not succeed. It names sim.where, which run_script sets before each
// command.
outcome bad(const std::string &why) {
    say("[sim] script error: " + sim.where + ": " + why);
    return outcome::bad;
}

outcome run_command(std::string line);

outcome checked(bool held) {
    return held ? outcome::ok : outcome::failed;
}

// The order of the branches is a rule: what stands above the check of sim.bursting may be used
// inside a burst, what stands below may not. Each branch takes its arguments off the front of
// rest, so what is left is the text or, for repeat, the inner command.
outcome run_command(std::string line) {
    std::string rest = line;
    const std::string command = take_word(&rest);
    if (command.empty() || command[0] == '#') return outcome::ok;

    std::string text, error;
    // Escapes are turned into bytes before the device path goes in, so a backslash in the path is
    // never read as an escape. The results land in text and error.
    const auto text_arg = [&](const std::string &raw) {
        if (!sim_unescape(raw, &text, &error)) return false;
        text = sim_with_tty(text, device_path());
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
        // A click without a value sends 1: "click b0" becomes "E+b0.clicked=1".
        if (command == "click" && rest.empty()) text = "1";
        // Stored before the event goes out, so a host that queries the value on seeing the event
        // reads the new one. The result is not looked at: the event is sent for an unknown object
        // as well.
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
        // Closed before the checks below, so the burst does not stay open when the host cannot be
        // reached.
        sim.bursting = false;
        if (!panel_end_open() || !ensure_host_ready()) return outcome::failed;
        for (const std::string &shown : sim.burst_shown)
            traffic("panel -> host ", shown);
        info("burst: " + std::to_string(sim.burst_shown.size()) + " lines, " +
             std::to_string(sim.burst_bytes.size()) + " bytes in one write");
        // Added to the queue in one piece, behind whatever still waits there, so the order of
        // bytes holds.
        sim.out_queue += sim.burst_bytes;
        flush_out();
        return outcome::ok;
    }
    if (command == "repeat") {
        int times = 0;
        if (!count_arg(&times)) return bad("repeat needs a count and a command");
        // Each round parses the command anew, so repeats nest: "repeat 2 repeat 3 click b0" clicks
        // six times. The first round that is not ok ends it. A count of 0 runs nothing, and the
        // inner command is then not checked either.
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
        // The condition is never true, so the time given is what ends the pause, with the panel
        // served meanwhile.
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
        // Holds for the later waits of the run until changed again; a bad count leaves the old
        // value in place.
        if (!count_arg(&sim.timeout_ms)) return bad("timeout needs milliseconds");
        return outcome::ok;
    }
    if (command == "set") {
        if (!text_arg(rest)) return bad(error);
        const size_t dot = text.find('.');
        // Searched from the dot on, so an equals sign before it does not count: "t0.txt=1.5"
        // splits at 6, while "a=b.c" is refused.
        const size_t equals = text.find('=', dot == std::string::npos ? 0 : dot);
        if (dot == std::string::npos || dot == 0 || equals == std::string::npos ||
            equals == dot + 1)
            return bad("set needs OBJ.PROP=VALUE");
        // Writes to the map directly and not through sim_panel_store, so it also creates objects
        // the layout lacks, is not held to PANEL_PROPERTIES_MAX, and showing a page this way
        // leaves the other pages' visible as it was.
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
    if (command == "unplug" || command == "replug") {
        // The host is to find the device again under a name that outlives each pty.
        if (sim.opt.link.empty() && !sim.opt.tcp)
            return bad(command + " needs --link PATH (or --tcp), the host's device name");
        if (command == "unplug") {
            if (sim.unplugged) return bad("the device is already unplugged");
            unplug();
            return outcome::ok;
        }
        // A port shut by the close command can be brought back as well, so this asks for closed
        // and not for unplugged.
        if (!sim.closed) return bad("replug needs the device unplugged (or closed) first");
        return checked(replug());
    }
    return bad("unknown command " + quoted(command));
}

// Gives the next script line, answering the host while it waits for input.
bool next_line(script_source *source, std::string *line) {
    for (;;) {
        const size_t newline = source->buffer.find('\n');
        // At the end of input, text without a final newline still counts as a line.
        if (newline != std::string::npos || (source->eof && !source->buffer.empty())) {
            const size_t end = newline != std::string::npos ? newline : source->buffer.size();
            *line = source->buffer.substr(0, end);
            source->buffer.erase(0, newline != std::string::npos ? end + 1 : end);
            // Lets scripts with CR LF line ends work; otherwise the CR would become part of the
            // last argument.
            if (!line->empty() && line->back() == '\r') line->pop_back();
            ++source->line_no;
            return true;
        }
        if (source->eof) return false;
        // A file's next line is read at once: the wire is served only while a script that
        // comes as it is typed or piped keeps the sim waiting, so a host line never meets a
        // panel whose script's next commands are not in force yet.
        bool ready = source->regular;
        while (!ready) {
            // An interrupt looks like the end of the script to run_script.
            if (sim.interrupted) return false;
            pump(Clock::time_point::max(), source->fd, &ready);
        }
        char buffer[4096];
        // May bring part of a line or several; the buffer keeps the remainder for the next round
        // or call. An interrupted or empty-handed read is tried again, any other error counts as
        // the end.
        const ssize_t n = read(source->fd, buffer, sizeof buffer);
        if (n > 0)
            source->buffer.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            source->eof = true;
    }
}

} // namespace

bool parse_count(const std::string &word, int *out) {
    // Nine digits at most, so the largest is 999999999, which fits an int and cannot overflow
    // atoi. Signs and spaces are refused, and out is written only on success.
    if (word.empty() || word.size() > 9) return false;
    for (const char c : word)
        if (c < '0' || c > '9') return false;
    *out = std::atoi(word.c_str());
    return true;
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
        // A failed command ends a terminal's session too; only script errors are forgiven there.
        if (result != outcome::ok) return result;
    }
    if (sim.bursting) {
        // The position was cleared after the last command, so the error names the script alone,
        // without a line.
        sim.where = source->name;
        return bad("burst without end");
    }
    return outcome::ok;
}
