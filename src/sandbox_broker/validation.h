// The checks a request and its secrets pass before anything is created.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "protocol.h"
#include "secrets.h"

namespace orvik::broker {

inline constexpr std::size_t MAX_ARGUMENTS = 128;
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 16'384;
inline constexpr std::size_t MAX_ENVIRONMENT_ENTRIES = 64;
inline constexpr std::size_t MAX_ENVIRONMENT_VALUE_BYTES = 32'768;
inline constexpr std::size_t MAX_CREDENTIAL_NAMES = 64;
inline constexpr std::size_t MAX_WRITE_ROOTS = 64;

inline constexpr std::string_view LAUNCH_PROTOCOL = "orvik-mcp-broker/2";
inline constexpr std::string_view EXEC_PROTOCOL = "orvik-exec-sandbox/1";

inline constexpr std::string_view SECRET_NAME_WORDS[] = {"password", "passwd",  "token",
                                                         "secret",   "api_key", "api-key"};
inline constexpr std::string_view SECRET_VALUE_WORDS[] = {"password", "token", "secret", "api_key",
                                                          "api-key"};
inline constexpr std::string_view SECRET_VALUE_MARKERS[] = {"${credential:", "bearer "};
inline constexpr std::string_view SYSTEM_EXECUTABLE_ROOT_VARIABLES[] = {"SystemRoot", "ProgramFiles",
                                                                        "ProgramFiles(x86)"};

// Both give nothing or INVALID_REQUEST, and only read the file system and the
// broker's environment.
Status validate_launch_request(const BrokerRequest& request, const SecretMap& secrets);
Status validate_exec_request(const BrokerRequest& request, const SecretMap& secrets);

// workingDirectory when present (even empty), else the first read root.
std::string default_working_directory(const LaunchRequest& request);

bool is_secret_env_name(std::string_view name);
bool looks_like_secret_value(std::string_view value);
bool credential_names_match(const SecretMap& secrets, const std::vector<std::string>& names);

// Path checks; they tell only whether they failed.
bool reject_redirected_components(std::string_view path);
std::optional<std::string> validate_directory(std::string_view path);
std::optional<std::vector<std::string>> canonical_roots(const std::vector<std::string>& roots);
bool validate_request_paths(std::string_view executable, std::string_view working_directory,
                            const std::vector<std::string>& read_roots);
bool path_starts_with(std::string_view a, std::string_view b);

}  // namespace orvik::broker
