// What the benchmarks share for their own descriptors.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace bench_io {

// Writes all of bytes to a blocking descriptor; false when the descriptor took none.
inline bool write_all(int fd, const char *bytes, size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace bench_io
