// A pseudo-terminal pair for tests: the link opens the slave by its path, the test plays the
// device on the master.
#pragma once

#include <string>

struct pty_peer {
    int master = -1;
    int slave = -1; // kept open so the pair lives until the link opens it
    std::string path;

    // Opens a new pair, by default with the line set raw as a serial port would start; with
    // raw false it stays as the kernel makes it (echo, canonical input, XON/XOFF on).
    explicit pty_peer(bool raw = true);
    ~pty_peer();

    // Writes all of bytes to the master.
    void send(const std::string &bytes) const;

    // Reads from the master until n bytes came or timeout_ms passed; returns what came.
    std::string receive(size_t n, int timeout_ms = 2000) const;

    // Fills the host's output queue through the slave until it takes no more bytes, so that
    // the host's writes wait; the bytes are carriage returns, empty lines to the panel.
    void fill_host_output() const;

    // Fills the host's output queue so that it takes only n more bytes (fewer than the room a
    // read of the master frees at once), so that a longer line from the host is cut after n.
    void leave_host_room(size_t n) const;

    // Closes the master, as when the device goes away.
    void hang_up();
};
