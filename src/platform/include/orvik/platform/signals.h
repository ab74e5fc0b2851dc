// The console control handler: SIGINT, SIGTERM and SIGHUP stand for the events
// that a console delivers.
#pragma once

#include <cstdint>

namespace orvik::platform {

enum class ConsoleEvent : std::uint8_t {
    CtrlC,     // SIGINT
    Close,     // SIGHUP: the terminal went away
    Shutdown,  // SIGTERM: logoff or system shutdown
};

// Runs in signal context: it may only make async-signal-safe calls (an atomic
// store). Returning true marks the event as handled; false gives the signal its
// default effect (the process ends).
using ConsoleCtrlHandler = bool (*)(ConsoleEvent) noexcept;

// Installs (add = true) or removes the process's one handler. Installing also
// unblocks the signals in the calling thread, so call it before starting
// threads. Returns false when the handlers cannot be installed.
bool set_console_ctrl_handler(ConsoleCtrlHandler handler, bool add);

}  // namespace orvik::platform
