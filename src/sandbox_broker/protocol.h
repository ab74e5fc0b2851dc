// The broker's modes, its request records, the request line and the secret frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "secrets.h"

namespace orvik::broker {

enum class BrokerMode : std::uint8_t { Recover, StdioBroker, ExecSandbox };

inline constexpr std::string_view RECOVER_ARGUMENT = "--recover-v1";
inline constexpr std::string_view STDIO_BROKER_ARGUMENT = "--stdio-broker-v2";
inline constexpr std::string_view EXEC_SANDBOX_ARGUMENT = "--exec-sandbox-v1";

inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 1'048'576;
inline constexpr std::uint32_t SECRET_FRAME_MIN_BYTES = 2;
inline constexpr std::uint32_t SECRET_FRAME_MAX_BYTES = 65'536;
inline constexpr std::size_t MAX_SECRETS = 64;
inline constexpr std::size_t MAX_SECRET_NAME_BYTES = 128;
inline constexpr std::size_t MAX_SECRET_VALUE_BYTES = 8'192;

// The request of the tool-server mode.
struct LaunchRequest {
    std::string protocol;
    std::string server_id;
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::string> working_directory;    // none: the first read root
    std::map<std::string, std::string> environment;  // ascending byte order of names
    std::vector<std::string> allowed_read_roots;
    std::vector<std::string> network_allowlist;
    std::vector<std::string> credential_environment_names;
};

// The request of the single-command mode.
struct ExecSandboxRequest {
    std::string protocol;
    std::string executable;
    std::vector<std::string> arguments;
    std::string working_directory;
    std::vector<std::string> allowed_read_roots;
    std::vector<std::string> allowed_write_roots;
    std::map<std::string, std::string> environment;
    std::vector<std::string> credential_environment_names;
    std::uint64_t wall_clock_timeout_ms = 0;
    std::uint64_t max_memory_bytes = 0;
    std::uint32_t max_processes = 0;
    std::uint64_t max_output_bytes = 0;
};

// Exactly one of the two; the kind follows from the record the text fits.
using BrokerRequest = std::variant<LaunchRequest, ExecSandboxRequest>;

// The mode named by the program's arguments (argv without the program name);
// nullopt is the usage failure.
std::optional<BrokerMode> parse_mode(int argc, const char* const* argv);

// Reads the request line through the shared standard-input reader.
Result<BrokerRequest> read_request();
// Reads the secret frame through the shared standard-input reader and applies
// the secret policy.
Result<SecretMap> read_secret_frame();

// Parsing steps, exposed for the reader above and for benchmarks.
std::optional<BrokerRequest> parse_request_text(std::string_view json_text);
Result<SecretMap> parse_secret_payload(std::string_view payload);
Status apply_secret_policy(const SecretMap& secrets);

}  // namespace orvik::broker
