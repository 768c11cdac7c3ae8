// Any line speed on a terminal, through the kernel's arbitrary-rate interface where there is
// one. Kept apart from the termios code: the kernel's terminal header clashes with <termios.h>.
#pragma once

#include <cstdint>

namespace ostrel_impl {

// Sets both speeds of terminal fd to baud bits per second; 0, or the errno of the failure.
int com_posix_set_any_speed(int fd, uint32_t baud);

// Reads both speeds of terminal fd in bits per second; 0, or the errno of the failure.
int com_posix_get_speeds(int fd, uint32_t *output, uint32_t *input);

} // namespace ostrel_impl
