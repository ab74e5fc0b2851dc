// The command line of orvik-updater: dispatch by argument count and command
// word, argument conversion, the error line and the exit codes, and the
// verify-manifest command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "signature.h"

namespace orvik::updater {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_CODE = 1;
inline constexpr int EXIT_USAGE = 64;

// A text argument: the native string as UTF-8, every ill-formed sequence
// replaced by U+FFFD.
std::string text_arg(std::string_view native);

// An optional process id: "+"? digits, at most 4,294,967,295, not 0.
// Anything else is no process id; never a failure.
std::optional<std::uint32_t> parse_pid_arg(std::string_view native);

// Reads both files whole (links followed) and authenticates the manifest.
Status run_verify_manifest(const std::string& manifest_path, const std::string& signature_path,
                           const VerifyKeys& keys);

// Runs one command from the arguments after the program name.
Status dispatch(std::span<const std::string> args);

// 0 on success, 64 for USAGE, 1 otherwise.
int exit_code_for(const Status& status) noexcept;

// The whole program: dispatch, then the error line on standard error and
// the exit code.
int run_main(int argc, char** argv);

}  // namespace orvik::updater
