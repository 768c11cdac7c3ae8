#include "link/com.h"
#include "link/com_private.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

int32_t com_is_open = 0;

namespace {

HANDLE com_handle = INVALID_HANDLE_VALUE;

// Settings that the next open applies.
uint32_t com_baud = COM_BAUD_RATE;
int32_t com_xonxoff = 0;

constexpr const char *COM_DEFAULT_DEVICE = "COM1";
constexpr DWORD COM_PURGE_ALL = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// How long one quiet turn of a read waits for bytes when the wait ended without an event.
constexpr DWORD COM_QUIET_WAIT_MS = 500;
// A timed read returns once the bytes that came pause for this long.
constexpr DWORD COM_BYTE_GAP_MS = 2;
// Room for a device name with the "\\.\" prefix.
constexpr size_t COM_PATH_SIZE = 272;

// The read and write time-outs of the open port.
COMMTIMEOUTS port_timeouts() {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = COM_READ_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = COM_WRITE_TIMEOUT_MS;
    return timeouts;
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

void open_failed(const char *name, DWORD error) {
    char text[256];
    std::printf("Error: cannot open serial port %s: %s\n", name,
                error_text(error, text, sizeof text));
    std::fflush(stdout);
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

// Reads at most max_bytes of the n bytes that the driver holds; 0 when it holds none.
int32_t read_queued(uint8_t *buffer, uint32_t max_bytes, DWORD queued) {
    const DWORD n = queued < max_bytes ? queued : max_bytes;
    if (n == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(com_handle, buffer, n, &got, nullptr)) return lost(GetLastError());
    return static_cast<int32_t>(got);
}

// The number of received bytes in the driver; line errors are cleared on the way.
bool queued_bytes(DWORD *queued) {
    DWORD errors = 0;
    COMSTAT status;
    if (!ClearCommError(com_handle, &errors, &status)) return false;
    *queued = status.cbInQue;
    return true;
}

// Waits up to timeout_ms for the first byte, then takes what follows it without a pause.
int32_t read_within(uint8_t *buffer, uint32_t max_bytes, DWORD timeout_ms) {
    DWORD queued = 0;
    if (!queued_bytes(&queued)) return lost(GetLastError());
    if (queued > 0 || timeout_ms == 0) return read_queued(buffer, max_bytes, queued);
    // The total time-out bounds the wait; the interval time-out ends the read when the bytes
    // pause. (Wine ignores the "first byte or constant" form MAXDWORD/MAXDWORD/constant.)
    COMMTIMEOUTS timeouts = port_timeouts();
    timeouts.ReadIntervalTimeout = COM_BYTE_GAP_MS;
    timeouts.ReadTotalTimeoutConstant = timeout_ms < MAXDWORD ? timeout_ms : MAXDWORD - 1;
    SetCommTimeouts(com_handle, &timeouts);
    DWORD got = 0;
    const BOOL ok = ReadFile(com_handle, buffer, max_bytes, &got, nullptr);
    const DWORD error = GetLastError();
    COMMTIMEOUTS normal = port_timeouts();
    SetCommTimeouts(com_handle, &normal);
    if (!ok) return lost(error);
    // A device that went away during the wait reads as nothing; its status tells.
    if (got == 0 && !queued_bytes(&queued)) return lost(GetLastError());
    return static_cast<int32_t>(got);
}

} // namespace

void com_open() {
    com_open_device(COM_DEFAULT_DEVICE);
}

int32_t com_open_device(const char *name) {
    // Opening again releases the port first: with no sharing the second open would fail.
    if (com_is_open) {
        com_is_open = 0;
        SetCommMask(com_handle, 0);
        CloseHandle(com_handle);
        com_handle = INVALID_HANDLE_VALUE;
    }
    char path[COM_PATH_SIZE];
    const int length =
        std::snprintf(path, sizeof path, "%s%s", needs_prefix(name) ? "\\\\.\\" : "", name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        open_failed(name, ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }

    // Every step runs even on a bad handle; only SetCommState decides.
    com_handle =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD open_error = GetLastError();
    SetCommMask(com_handle, EV_RXCHAR);
    SetupComm(com_handle, COM_QUEUE_SIZE, COM_QUEUE_SIZE);
    PurgeComm(com_handle, COM_PURGE_ALL);
    COMMTIMEOUTS timeouts = port_timeouts();
    SetCommTimeouts(com_handle, &timeouts);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(com_handle, &dcb);
    // Binary 8N1 at 115200, no hardware flow control; XON/XOFF stay as the port had them.
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.BaudRate = COM_BAUD_RATE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    if (SetCommState(com_handle, &dcb) == TRUE) {
        com_is_open = 1;
        SetCommMask(com_handle, EV_RXCHAR | EV_ERR);
        return 0;
    }
    const DWORD error = com_handle == INVALID_HANDLE_VALUE ? open_error : GetLastError();
    com_is_open = 0;
    if (com_handle != INVALID_HANDLE_VALUE) CloseHandle(com_handle);
    com_handle = INVALID_HANDLE_VALUE;
    open_failed(name, error);
    return -1;
}

int32_t com_reopen() {
    return -1;
}

void com_close() {
    if (com_is_open) {
        com_is_open = 0;
        SetCommMask(com_handle, 0);
        // Best effort: a port without modem lines (a pty under Wine) refuses it.
        EscapeCommFunction(com_handle, CLRDTR);
        PurgeComm(com_handle, COM_PURGE_ALL);
        CloseHandle(com_handle);
        com_handle = INVALID_HANDLE_VALUE;
    }
    Sleep(COM_CLOSE_PAUSE_MS);
}

int32_t com_read(uint8_t *buffer, uint32_t max_bytes) {
    // Nothing to wait for when nothing may be returned.
    if (!com_is_open || max_bytes == 0) return 0;
    for (;;) {
        // Bytes left behind by an earlier read count as received: no wait for new ones.
        DWORD queued = 0;
        if (!queued_bytes(&queued)) return lost(GetLastError());
        if (queued > 0) return read_queued(buffer, max_bytes, queued);
        DWORD events = 0;
        if (!WaitCommEvent(com_handle, &events, nullptr)) return lost(GetLastError());
        if (events & EV_RXCHAR) {
            if (!queued_bytes(&queued)) return lost(GetLastError());
            return read_queued(buffer, max_bytes, queued);
        }
        if (events & EV_ERR) {
            // Line errors are cleared by the next turn's ClearCommError and otherwise ignored.
            continue;
        }
        // A wait that ends with no event (Wine over a pty does so within milliseconds) must
        // not spin: wait for the first byte with a bounded ReadFile instead.
        const int32_t n = read_within(buffer, max_bytes, COM_QUIET_WAIT_MS);
        if (n > 0 || !com_is_open) return n;
    }
}

int32_t com_read_timeout(uint8_t *buffer, uint32_t max_bytes, uint32_t timeout_ms) {
    if (!com_is_open || max_bytes == 0) return 0;
    return read_within(buffer, max_bytes, timeout_ms);
}

int32_t com_write(const uint8_t *buffer, int32_t length) {
    if (length < 0) return 0;
    return com_write_timeout(buffer, length, COM_WRITE_TIMEOUT_MS) == length;
}

int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms) {
    if (!com_is_open || length < 0) return 0;
    // The write may wait up to its time-out for the device: nothing may sit in a console
    // buffer meanwhile.
    std::fflush(stdout);
    const bool other_timeout = timeout_ms != COM_WRITE_TIMEOUT_MS;
    if (other_timeout) {
        COMMTIMEOUTS timeouts = port_timeouts();
        timeouts.WriteTotalTimeoutConstant = timeout_ms > 0 ? timeout_ms : 1;
        SetCommTimeouts(com_handle, &timeouts);
    }
    DWORD written = 0;
    WriteFile(com_handle, buffer, static_cast<DWORD>(length), &written, nullptr);
    if (other_timeout) {
        COMMTIMEOUTS normal = port_timeouts();
        SetCommTimeouts(com_handle, &normal);
    }
    return static_cast<int32_t>(written);
}

void com_set_baud(uint32_t baud) {
    com_baud = baud;
}

void com_set_xonxoff(int32_t on) {
    com_xonxoff = on;
}
