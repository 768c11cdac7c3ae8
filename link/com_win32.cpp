#include "link/com.h"
#include "link/com_private.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

int32_t com_is_open = 0;

namespace {

HANDLE com_handle = INVALID_HANDLE_VALUE;

// The time-outs in force on the open port: a wait sets them only when they change.
COMMTIMEOUTS timeouts_now;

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

void use_timeouts(const COMMTIMEOUTS &timeouts) {
    if (std::memcmp(&timeouts, &timeouts_now, sizeof timeouts) == 0) return;
    COMMTIMEOUTS wanted = timeouts;
    SetCommTimeouts(com_handle, &wanted);
    timeouts_now = timeouts;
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
int32_t open_failed(const char *name, const char *reason, bool quiet) {
    if (quiet) return -1;
    std::printf("Error: cannot open serial port %s: %s\n", name, reason);
    std::fflush(stdout);
    return -1;
}

int32_t open_failed(const char *name, DWORD error, bool quiet) {
    char text[256];
    return open_failed(name, error_text(error, text, sizeof text), quiet);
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
int32_t lost(DWORD error) {
    com_is_open = 0;
    CloseHandle(com_handle);
    com_handle = INVALID_HANDLE_VALUE;
    char text[256];
    std::printf("Error: serial port lost: %s\n", error_text(error, text, sizeof text));
    std::fflush(stdout);
    return 0;
}

// The driver's status, line errors cleared on the way; false when the device cannot tell.
bool port_status(COMSTAT *status) {
    DWORD errors = 0;
    return ClearCommError(com_handle, &errors, status) != 0;
}

// Waits until the device has taken the output written so far, for at most the write time-out;
// false when some is still queued then. (FlushFileBuffers could wait without bound.)
bool drain_output() {
    COMSTAT status;
    if (!port_status(&status) || status.cbOutQue == 0) return true;
    // Nothing may sit in a console buffer while the program waits for the device.
    std::fflush(stdout);
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < COM_WRITE_TIMEOUT_MS) {
        Sleep(COM_DRAIN_POLL_MS);
        if (!port_status(&status) || status.cbOutQue == 0) return true;
    }
    return false;
}

// Keeps what was reported as sent: the output drains first, and only what the device did not
// take within the write time-out is discarded with the received bytes. Then DTR is cleared
// and the port let go.
void release() {
    const bool drained = drain_output();
    com_is_open = 0;
    SetCommMask(com_handle, 0);
    // Best effort: a port without modem lines (a pty under Wine) refuses it.
    EscapeCommFunction(com_handle, CLRDTR);
    // A purge of the transmit queue may discard bytes the far end's buffer still holds.
    PurgeComm(com_handle, drained ? COM_PURGE_RECEIVED : COM_PURGE_ALL);
    CloseHandle(com_handle);
    com_handle = INVALID_HANDLE_VALUE;
}

// Reads at most max_bytes of the bytes that the driver holds; 0 when it holds none.
int32_t read_queued(uint8_t *buffer, uint32_t max_bytes, DWORD queued) {
    const DWORD n = queued < max_bytes ? queued : max_bytes;
    if (n == 0) return 0;
    DWORD got = 0;
    if (ReadFile(com_handle, buffer, n, &got, nullptr)) return static_cast<int32_t>(got);
    const DWORD error = GetLastError();
    // A port left with abort-on-error stops reading after a line error until it is cleared;
    // the next turn's status call clears it.
    if (error == ERROR_OPERATION_ABORTED) return 0;
    return lost(error);
}

// Waits up to timeout_ms (INFINITE: no limit) for the first byte, then takes what follows it
// without a pause. The wait goes in bounded slices with the device checked between them: a
// driver that never ends a wait for a device that is gone cannot hold the caller.
int32_t read_within(uint8_t *buffer, uint32_t max_bytes, DWORD timeout_ms) {
    if (!com_is_open || max_bytes == 0) return 0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        COMSTAT status;
        if (!port_status(&status)) return lost(GetLastError());
        // Bytes that are there already need no wait (left by an earlier read, or a receive
        // event whose bytes came late).
        if (status.cbInQue > 0) {
            const int32_t n = read_queued(buffer, max_bytes, status.cbInQue);
            if (n > 0 || !com_is_open) return n;
            // Aborted by a line error: a pause before the next try, whatever is queued, so a
            // port that keeps aborting cannot spin.
            Sleep(COM_ABORT_PAUSE_MS);
        }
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
        COMMTIMEOUTS timeouts = timeouts_now;
        timeouts.ReadIntervalTimeout = COM_BYTE_GAP_MS;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = slice;
        use_timeouts(timeouts);
        DWORD got = 0;
        if (ReadFile(com_handle, buffer, max_bytes, &got, nullptr)) {
            if (got > 0) return static_cast<int32_t>(got);
            continue;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED) return lost(error);
        // Aborted by a line error: the next turn's status call clears it; a short pause keeps
        // a port that aborts at once from spinning.
        Sleep(COM_ABORT_PAUSE_MS);
    }
}

} // namespace

const char COM_DEFAULT_DEVICE[] = "COM1";

int32_t com_open_port(const char *name, bool quiet) {
    // Opening again releases the port first, keeping what it sent: with no sharing the second
    // open would fail.
    const bool sent_kept = com_is_open != 0;
    if (sent_kept) release();
    if (com_config.baud == 0) return open_failed(name, "unsupported speed 0", quiet);
    char path[COM_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s%s", needs_prefix(name) ? "\\\\.\\" : "", name);

    // Every step runs even on a bad handle; only SetCommState decides.
    com_handle =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD open_error = GetLastError();
    SetCommMask(com_handle, EV_RXCHAR);
    SetupComm(com_handle, COM_QUEUE_SIZE, COM_QUEUE_SIZE);
    // Bytes received before the open are stale; output kept by the release above is the
    // caller's own and stays.
    PurgeComm(com_handle, sent_kept ? COM_PURGE_RECEIVED : COM_PURGE_ALL);
    timeouts_now = port_timeouts();
    SetCommTimeouts(com_handle, &timeouts_now);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(com_handle, &dcb);
    // Binary 8N1 at the chosen speed, no hardware flow control, software flow control only
    // when chosen. Nothing the port had may change or drop bytes or stop the line: a driver or
    // an earlier program can leave XON/XOFF, null stripping, error replacement, DSR
    // sensitivity or abort-on-error on.
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.BaudRate = com_config.baud;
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
    dcb.fOutX = com_config.xonxoff ? 1 : 0;
    dcb.fInX = com_config.xonxoff ? 1 : 0;
    // Output stops only for the device's XOFF, never because the host sent its own.
    dcb.fTXContinueOnXoff = 1;
    if (com_config.xonxoff) {
        dcb.XonChar = static_cast<char>(COM_XON_CHAR);
        dcb.XoffChar = static_cast<char>(COM_XOFF_CHAR);
        dcb.XonLim = static_cast<WORD>(COM_XON_LIMIT);
        dcb.XoffLim = static_cast<WORD>(COM_XOFF_LIMIT);
    }
    if (SetCommState(com_handle, &dcb) == TRUE) {
        // A driver may take the state but run another speed: what it reports back decides.
        DCB now;
        std::memset(&now, 0, sizeof now);
        now.DCBlength = sizeof now;
        if (GetCommState(com_handle, &now) && !com_speed_near(com_config.baud, now.BaudRate)) {
            CloseHandle(com_handle);
            com_handle = INVALID_HANDLE_VALUE;
            char reason[96];
            std::snprintf(reason, sizeof reason, "unsupported speed %lu (the device runs at %lu)",
                          static_cast<unsigned long>(com_config.baud),
                          static_cast<unsigned long>(now.BaudRate));
            return open_failed(name, reason, quiet);
        }
        com_is_open = 1;
        SetCommMask(com_handle, EV_RXCHAR | EV_ERR);
        return 0;
    }
    const DWORD error = com_handle == INVALID_HANDLE_VALUE ? open_error : GetLastError();
    com_is_open = 0;
    if (com_handle != INVALID_HANDLE_VALUE) CloseHandle(com_handle);
    com_handle = INVALID_HANDLE_VALUE;
    return open_failed(name, error, quiet);
}

int32_t com_refuse_name(const char *name) {
    if (com_is_open) release();
    return open_failed(name, ERROR_FILENAME_EXCED_RANGE, false);
}

void com_pause(uint32_t ms) {
    // Nothing may sit in a console buffer while the program waits.
    std::fflush(stdout);
    Sleep(ms);
}

void com_close() {
    if (com_is_open) release();
    Sleep(COM_CLOSE_PAUSE_MS);
}

int32_t com_read(uint8_t *buffer, uint32_t max_bytes) {
    return read_within(buffer, max_bytes, INFINITE);
}

int32_t com_read_timeout(uint8_t *buffer, uint32_t max_bytes, uint32_t timeout_ms) {
    return read_within(buffer, max_bytes, timeout_ms < INFINITE ? timeout_ms : INFINITE - 1);
}

int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms) {
    if (!com_is_open || length < 0) return 0;
    // The write may wait up to its time-out for the device: nothing may sit in a console
    // buffer meanwhile. One flush per call, so per line written.
    std::fflush(stdout);
    // A constant of 0 would mean no time-out at all.
    COMMTIMEOUTS timeouts = timeouts_now;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = timeout_ms > 0 ? timeout_ms : 1;
    use_timeouts(timeouts);
    DWORD written = 0;
    if (WriteFile(com_handle, buffer, static_cast<DWORD>(length), &written, nullptr))
        return static_cast<int32_t>(written);
    DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
        // A port that aborts after a line error refuses writes until it is cleared: clear it
        // and send the rest once more.
        COMSTAT status;
        DWORD more = 0;
        if (!port_status(&status)) {
            error = GetLastError();
        } else if (WriteFile(com_handle, buffer + written, static_cast<DWORD>(length) - written,
                             &more, nullptr)) {
            return static_cast<int32_t>(written + more);
        } else {
            error = GetLastError();
        }
    }
    // A driver that reports its time-out as a failure has a slow device, not a lost one; any
    // other failure is the loss, told once, as a failed read is.
    if (error != ERROR_TIMEOUT && error != ERROR_SEM_TIMEOUT) lost(error);
    return static_cast<int32_t>(written);
}
