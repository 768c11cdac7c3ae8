/*
 * Points descriptor 1 at an unlinked temporary file, then reads that file back as a string. A
 * saved_ of -1 marks the capture as finished, so the destructor may call finish() again.
 */
#include "tests/handle/handle_util.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace handle_test {

stdout_capture::stdout_capture() {
    std::fflush(stdout);
    char name[] = "/tmp/ostrel-stdout.XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) std::abort();
    unlink(name);
    saved_ = dup(1);
    dup2(file_, 1);
}

stdout_capture::~stdout_capture() {
    finish();
}

std::string stdout_capture::finish() {
    if (saved_ < 0) return std::string();
    // Buffered text must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    std::string out;
    char buffer[4096];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return out;
}

} // namespace handle_test
