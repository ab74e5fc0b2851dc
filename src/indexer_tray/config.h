// The command line, the environment and the files found beside the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner.h"

namespace orvik::tray {

inline constexpr std::string_view DATA_FOLDER_NAME = "Orvik";
inline constexpr std::string_view DEV_DATA_FOLDER_NAME = "Orvik-Dev";
inline constexpr std::string_view WORKER_EXECUTABLE_NAMES[] = {"orvik-indexer-worker", "orvik-indexer"};
inline constexpr std::uint64_t DEFAULT_RECONCILE_SECONDS = 300;
inline constexpr std::uint64_t MAX_RECONCILE_SECONDS = 86'400;

inline constexpr std::string_view MSG_COULD_NOT_START = "Indexer supervisor could not start.";
inline constexpr std::string_view MSG_WORKER_UNAVAILABLE = "Indexer worker is unavailable.";

// Set once by the console control handler, never cleared.
extern StopFlag CTRL_FLAG;

struct Options {
    bool no_tray = false;
    std::optional<std::string> data_dir;
};

// The words after the program name; nothing on a usage error.
std::optional<Options> parse_options(const std::vector<std::string_view>& words);

// Environment lookup: present or absent (an empty value is present).
using GetEnv = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

std::string resolve_data_dir(const Options& options, GetEnv env = process_env);
std::optional<std::string> find_worker_executable(const std::string& folder);
// Seconds from ORVIK_INDEXER_RECONCILE_SECONDS, 300 when absent or unusable.
std::uint64_t read_reconcile_interval(GetEnv env = process_env);
std::uint64_t parse_reconcile_seconds(std::optional<std::string_view> text);

}  // namespace orvik::tray
