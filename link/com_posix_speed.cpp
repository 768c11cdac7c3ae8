#include "link/com_posix_speed.h"

#include <cerrno>

#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ostrel_impl {

int com_posix_set_any_speed(int fd, uint32_t baud) {
    termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    // The rate as a number for output and input alike.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud;
    tio.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &tio) == 0 ? 0 : errno;
}

int com_posix_get_speeds(int fd, uint32_t *output, uint32_t *input) {
    termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    *output = tio.c_ospeed;
    *input = tio.c_ispeed;
    return 0;
}

} // namespace ostrel_impl

#else

namespace ostrel_impl {

// Without the interface only the standard rates of <termios.h> exist.
int com_posix_set_any_speed(int, uint32_t) {
    return EINVAL;
}

int com_posix_get_speeds(int, uint32_t *, uint32_t *) {
    return EINVAL;
}

} // namespace ostrel_impl

#endif
