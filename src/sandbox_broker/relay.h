// The tool-server mode: one tool server in the sandbox, its standard streams relayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace orvik::broker {

inline constexpr std::string_view READY_LINE = "ORVIK-MCP-BROKER/2 READY SANDBOX=APPCONTAINER\n";
inline constexpr std::string_view STDERR_PRESENT_LINE = "ORVIK-MCP-BROKER/2 STDERR_PRESENT\n";
inline constexpr std::string_view DIAG_LINE_PREFIX = "ORVIK-MCP-DIAG:";
inline constexpr std::string_view CHILD_DIAG_ = "CHILD_DIAG_";
inline constexpr std::size_t MAX_STDERR_LINE_BYTES = 8'192;
inline constexpr std::size_t MAX_CHILD_DIAGNOSTICS = 3;
inline constexpr std::size_t MAX_DIAG_CODE_CHARS = 64;
inline constexpr std::size_t PUMP_CHUNK_BYTES = 8'192;
inline constexpr std::uint64_t BROKER_PROCESS_MEMORY_LIMIT = 1'073'741'824;
inline constexpr std::uint32_t BROKER_ACTIVE_PROCESS_LIMIT = 64;

struct DiagKeywordRule {
    std::string_view text;
    std::string_view code;
};
inline constexpr DiagKeywordRule DIAG_KEYWORD_RULES[] = {
    {"eacces", "CHILD_DIAG_ACCESS_DENIED"},
    {"access is denied", "CHILD_DIAG_ACCESS_DENIED"},
    {"access denied", "CHILD_DIAG_ACCESS_DENIED"},
    {"enoent", "CHILD_DIAG_FILE_UNAVAILABLE"},
    {"cannot find module", "CHILD_DIAG_FILE_UNAVAILABLE"},
    {"no such file or directory", "CHILD_DIAG_FILE_UNAVAILABLE"},
    {"syntaxerror", "CHILD_DIAG_SCRIPT_INVALID"},
    {"err_", "CHILD_DIAG_RUNTIME_FAILURE"},
};
inline constexpr std::string_view CHILD_DIAG_ERROR = "CHILD_DIAG_ERROR";

// The diagnostic code of one child standard-error line (line feed and one
// trailing carriage return already removed); nothing for a blank line.
std::optional<std::string> classify_stderr_line(std::string_view line);

// "--stdio-broker-v2": success once the child has ended and the sandbox is
// torn down, or the first error code.
Status run_stdio_broker();

}  // namespace orvik::broker
