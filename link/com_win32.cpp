#include "link/com_kinds.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace ostrel_impl {
namespace {

HANDLE port(const com_link *link) {
    return reinterpret_cast<HANDLE>(link->handle);
}

void set_port(com_link *link, HANDLE handle) {
    link->handle = reinterpret_cast<intptr_t>(handle);
}

// The time-outs in force on the open port: a wait sets them only when they change.
static_assert(sizeof(COMMTIMEOUTS) == sizeof(uint32_t) * 5, "the record keeps the time-outs");
COMMTIMEOUTS timeouts_now(const com_link *link) {
    COMMTIMEOUTS timeouts;
    std::memcpy(&timeouts, link->timeouts_now, sizeof timeouts);
    return timeouts;
}

void keep_timeouts(com_link *link, const COMMTIMEOUTS &timeouts) {
    std::memcpy(link->timeouts_now, &timeouts, sizeof timeouts);
}

constexpr DWORD COM_PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD COM_PURGE_RECEIVED = PURGE_RXABORT | PURGE_RXCLEAR;
// A waiting read returns once the bytes that came pause for this long.
constexpr DWORD COM_BYTE_GAP_MS = 2;
// A read that a line error aborted tries again after this pause.
constexpr DWORD COM_ABORT_PAUSE_MS = 10;
// Room for a device name with the "\\.\" prefix.
constexpr size_t COM_PATH_SIZE = COM_DEVICE_NAME_SIZE + 4;
static_assert(COM_PATH_SIZE >= sizeof "\\\\.\\" - 1 + COM_DEVICE_NAME_SIZE,
              "every name that is kept fits with its prefix");

// The read and write time-outs of a freshly opened port.
COMMTIMEOUTS port_timeouts() {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = COM_READ_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = COM_WRITE_TIMEOUT_MS;
    return timeouts;
}

void use_timeouts(com_link *link, const COMMTIMEOUTS &timeouts) {
    if (std::memcmp(&timeouts, link->timeouts_now, sizeof timeouts) == 0) return;
    COMMTIMEOUTS wanted = timeouts;
    SetCommTimeouts(port(link), &wanted);
    keep_timeouts(link, timeouts);
}

// The system's text for an error code, on one line, with the code.
const char *error_text(DWORD error, char *text, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, static_cast<DWORD>(size), nullptr);
    while (n > 0 && std::strchr("\r\n .", text[n - 1]) != nullptr)
        n--;
    for (DWORD i = 0; i < n; i++)
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    std::snprintf(text + n, size - n, n > 0 ? " (error %lu)" : "error %lu",
                  static_cast<unsigned long>(error));
    return text;
}

// A failed open says why, unless the caller asked for quiet.
int32_t open_failed(com_link *link, const char *name, const char *reason, bool quiet) {
    com_open_failed(link, name, reason, quiet);
    trace_flush(link->sink);
    return -1;
}

int32_t open_failed(com_link *link, const char *name, DWORD error, bool quiet) {
    char text[256];
    return open_failed(link, name, error_text(error, text, sizeof text), quiet);
}

// COM1 to COM9 open by their plain names; every other device needs the "\\.\" prefix.
bool needs_prefix(const char *name) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) return false;
    const bool short_com =
        (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && name[3] >= '1' && name[3] <= '9' && name[4] == '\0';
    return !short_com;
}

// A device that is gone closes the link once; every later read returns 0 at once.
int32_t lost(com_link *link, DWORD error) {
    char text[256];
    return com_lost(link, error_text(error, text, sizeof text));
}

// The driver's status, line errors cleared on the way; false when the device cannot tell.
bool port_status(com_link *link, COMSTAT *status) {
    DWORD errors = 0;
    return ClearCommError(port(link), &errors, status) != 0;
}

// Waits until the device has taken the output written so far, for at most the write time-out;
// false when some is still queued then. (FlushFileBuffers could wait without bound.)
bool drain_output(com_link *link) {
    COMSTAT status;
    if (!port_status(link, &status) || status.cbOutQue == 0) return true;
    // Nothing may sit in a console buffer while the program waits for the device.
    trace_flush(link->sink);
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < link->config.write_timeout_ms) {
        Sleep(COM_DRAIN_POLL_MS);
        if (!port_status(link, &status) || status.cbOutQue == 0) return true;
    }
    return false;
}


// Reads at most max_bytes of the bytes that the driver holds; 0 when it holds none.
int32_t read_queued(com_link *link, uint8_t *buffer, uint32_t max_bytes, DWORD queued) {
    const DWORD n = queued < max_bytes ? queued : max_bytes;
    if (n == 0) return 0;
    DWORD got = 0;
    if (ReadFile(port(link), buffer, n, &got, nullptr)) return static_cast<int32_t>(got);
    const DWORD error = GetLastError();
    // A port left with abort-on-error stops reading after a line error until it is cleared;
    // the next turn's status call clears it.
    if (error == ERROR_OPERATION_ABORTED) return 0;
    return lost(link, error);
}

// Waits up to timeout_ms (INFINITE: no limit) for the first byte, then takes what follows it
// without a pause. The wait goes in bounded slices with the device checked between them: a
// driver that never ends a wait for a device that is gone cannot hold the caller.
int32_t read_within(com_link *link, uint8_t *buffer, uint32_t max_bytes, DWORD timeout_ms) {
    if (!link->is_open || max_bytes == 0) return 0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        COMSTAT status;
        if (!port_status(link, &status)) return lost(link, GetLastError());
        // Bytes that are there already need no wait (left by an earlier read, or a receive
        // event whose bytes came late).
        if (status.cbInQue > 0) {
            const int32_t n = read_queued(link, buffer, max_bytes, status.cbInQue);
            if (n > 0 || !link->is_open) return n;
            // Aborted by a line error: a pause before the next try, whatever is queued, so a
            // port that keeps aborting cannot spin.
            Sleep(COM_ABORT_PAUSE_MS);
        }
        // A wake-up ends the wait between slices.
        if (timeout_ms != 0 && wake_take(&link->wake)) return COM_WOKEN;
        // Every pass checks the time-out.
        DWORD slice = COM_READ_SLICE_MS;
        if (timeout_ms != INFINITE) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeout_ms) return 0;
            if (timeout_ms - spent < slice) slice = static_cast<DWORD>(timeout_ms - spent);
        }
        if (status.cbInQue > 0) continue;
        // The total time-out bounds the slice; the interval time-out ends the read when the
        // bytes pause. (Wine ignores the "first byte or constant" form MAXDWORD/MAXDWORD/n.)
        COMMTIMEOUTS timeouts = timeouts_now(link);
        timeouts.ReadIntervalTimeout = COM_BYTE_GAP_MS;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = slice;
        use_timeouts(link, timeouts);
        DWORD got = 0;
        if (ReadFile(port(link), buffer, max_bytes, &got, nullptr)) {
            if (got > 0) return static_cast<int32_t>(got);
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED) return lost(link, error);
        // Aborted by a line error: the next turn's status call clears it; a short pause keeps
        // a port that aborts at once from spinning.
        Sleep(COM_ABORT_PAUSE_MS);
    }
}

} // namespace

const char COM_DEFAULT_DEVICE[] = "COM1";

int32_t serial_lost(com_link *link, const char *reason) {
    link->is_open = 0;
    CloseHandle(port(link));
    set_port(link, INVALID_HANDLE_VALUE);
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    trace_format(link->sink, COM_TRACE_ERROR, "Error: serial port lost: %s", reason);
    trace_flush(link->sink);
    return 0;
}

int32_t serial_open_port(com_link *link, const char *name, bool quiet) {
    // Opening again releases the port first, keeping what it sent: with no sharing the second
    // open would fail.
    const bool sent_kept = link->is_open != 0;
    if (sent_kept) com_release(link);
    const uint32_t baud = link->config.baud;
    if (baud == 0) return open_failed(link, name, "unsupported speed 0", quiet);
    char path[COM_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s%s", needs_prefix(name) ? "\\\\.\\" : "", name);

    // Every step runs even on a bad handle; only SetCommState decides.
    HANDLE handle =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD open_error = GetLastError();
    set_port(link, handle);
    SetCommMask(handle, EV_RXCHAR);
    SetupComm(handle, COM_QUEUE_SIZE, COM_QUEUE_SIZE);
    // Bytes received before the open are stale; output kept by the release above is the
    // caller's own and stays.
    PurgeComm(handle, sent_kept ? COM_PURGE_RECEIVED : COM_PURGE_ALL);
    COMMTIMEOUTS fresh = port_timeouts();
    keep_timeouts(link, fresh);
    SetCommTimeouts(handle, &fresh);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    // Binary 8N1 at the chosen speed, no hardware flow control, software flow control only
    // when chosen. Nothing the port had may change or drop bytes or stop the line: a driver or
    // an earlier program can leave XON/XOFF, null stripping, error replacement, DSR
    // sensitivity or abort-on-error on.
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fNull = 0;
    dcb.fErrorChar = 0;
    dcb.fAbortOnError = 0;
    dcb.fOutX = link->config.xonxoff ? 1 : 0;
    dcb.fInX = link->config.xonxoff ? 1 : 0;
    // Output stops only for the device's XOFF, never because the host sent its own.
    dcb.fTXContinueOnXoff = 1;
    // The characters are set also with XON/XOFF off: some drivers refuse a state whose two are
    // equal, as a driver or an earlier program may have left them.
    dcb.XonChar = static_cast<char>(COM_XON_CHAR);
    dcb.XoffChar = static_cast<char>(COM_XOFF_CHAR);
    if (link->config.xonxoff) {
        dcb.XonLim = static_cast<WORD>(COM_XON_LIMIT);
        dcb.XoffLim = static_cast<WORD>(COM_XOFF_LIMIT);
    }
    if (SetCommState(handle, &dcb) == TRUE) {
        // A driver may take the state but run another speed: what it reports back decides.
        DCB now;
        std::memset(&now, 0, sizeof now);
        now.DCBlength = sizeof now;
        if (GetCommState(handle, &now) && !com_speed_near(baud, now.BaudRate)) {
            CloseHandle(handle);
            set_port(link, INVALID_HANDLE_VALUE);
            char reason[96];
            std::snprintf(reason, sizeof reason, "unsupported speed %lu (the device runs at %lu)",
                          static_cast<unsigned long>(baud),
                          static_cast<unsigned long>(now.BaudRate));
            return open_failed(link, name, reason, quiet);
        }
        link->kind = COM_KIND_SERIAL;
        link->is_open = 1;
        SetCommMask(handle, EV_RXCHAR | EV_ERR);
        return 0;
    }
    const DWORD error = handle == INVALID_HANDLE_VALUE ? open_error : GetLastError();
    link->is_open = 0;
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    set_port(link, INVALID_HANDLE_VALUE);
    return open_failed(link, name, error, quiet);
}

int32_t com_refuse_name(com_link *link, const char *name) {
    if (link->is_open) com_release(link);
    return open_failed(link, name, ERROR_FILENAME_EXCED_RANGE, false);
}

// Keeps what was reported as sent: the output drains first, and only what the device did not
// take within the write time-out is discarded with the received bytes. Then DTR is cleared
// and the port let go.
void serial_release(com_link *link) {
    if (!link->is_open) return;
    const bool drained = drain_output(link);
    link->is_open = 0;
    SetCommMask(port(link), 0);
    // Best effort: a port without modem lines (a pty under Wine) refuses it.
    EscapeCommFunction(port(link), CLRDTR);
    // A purge of the transmit queue may discard bytes the far end's buffer still holds.
    PurgeComm(port(link), drained ? COM_PURGE_RECEIVED : COM_PURGE_ALL);
    CloseHandle(port(link));
    set_port(link, INVALID_HANDLE_VALUE);
}

int32_t serial_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    return read_within(link, buffer, max_bytes, INFINITE);
}

int32_t serial_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                            uint32_t timeout_ms) {
    return read_within(link, buffer, max_bytes, timeout_ms < INFINITE ? timeout_ms : INFINITE - 1);
}

int com_fd(const com_link *) {
    return -1;
}

namespace {

// One WriteFile of what is left, bounded by ms; the bytes it wrote, and in *error why it
// stopped short (0 when it did not, or only timed out).
DWORD write_slice(com_link *link, const uint8_t *buffer, DWORD length, DWORD ms, DWORD *error) {
    // A constant of 0 would mean no time-out at all.
    COMMTIMEOUTS timeouts = timeouts_now(link);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = ms > 0 ? ms : 1;
    use_timeouts(link, timeouts);
    *error = 0;
    DWORD written = 0;
    if (WriteFile(port(link), buffer, length, &written, nullptr)) return written;
    *error = GetLastError();
    if (*error == ERROR_OPERATION_ABORTED) {
        // A port that aborts after a line error refuses writes until it is cleared: clear it
        // and send the rest once more.
        COMSTAT status;
        DWORD more = 0;
        if (!port_status(link, &status)) {
            *error = GetLastError();
        } else if (WriteFile(port(link), buffer + written, length - written, &more, nullptr)) {
            *error = 0;
            return written + more;
        } else {
            *error = GetLastError();
        }
    }
    // A driver that reports its time-out as a failure has a slow device, not a lost one.
    if (*error == ERROR_TIMEOUT || *error == ERROR_SEM_TIMEOUT) *error = 0;
    return written;
}

} // namespace

int32_t serial_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                             uint32_t timeout_ms, bool *woken) {
    if (woken != nullptr) *woken = false;
    if (!link->is_open || length < 0) return 0;
    // The write may wait up to its time-out for the device: nothing may sit in a console
    // buffer meanwhile. One flush per call, so per line written.
    trace_flush(link->sink);
    // A synchronous write cannot watch the wake-up: it goes in slices of at most a read slice,
    // and a wake-up ends it between them.
    const ULONGLONG start = GetTickCount64();
    DWORD done = 0;
    for (;;) {
        const ULONGLONG spent = GetTickCount64() - start;
        const ULONGLONG left = spent < timeout_ms ? timeout_ms - spent : 0;
        const DWORD slice = left < COM_READ_SLICE_MS ? static_cast<DWORD>(left) : COM_READ_SLICE_MS;
        DWORD error = 0;
        done += write_slice(link, buffer + done, static_cast<DWORD>(length) - done, slice, &error);
        // Any failure but the time-out is the loss, told once, as a failed read is.
        if (error != 0) {
            lost(link, error);
            break;
        }
        if (done == static_cast<DWORD>(length) || GetTickCount64() - start >= timeout_ms) break;
        if (wake_take(&link->wake)) {
            if (woken != nullptr) *woken = true;
            break;
        }
    }
    return static_cast<int32_t>(done);
}

} // namespace ostrel_impl
