// The apply-staged command: swaps a verified staged release into place,
// starts it with a health token and rolls back unless it acknowledges in time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "signature.h"

namespace orvik::updater {

inline constexpr int PROCESS_EXIT_WAIT_SECONDS = 15;
inline constexpr int HEALTH_WAIT_SECONDS = 120;
inline constexpr int POLL_INTERVAL_MS = 100;
inline constexpr int RENAME_RETRY_SECONDS = 10;
inline constexpr std::string_view HEALTH_FOLDER_PREFIX = ".orvik-update-health-";

struct ApplyArgs {
    std::string install_root;
    std::string staging_root;
    std::string manifest_path;
    std::string signature_path;
    std::optional<std::uint32_t> first_pid;
    std::optional<std::uint32_t> second_pid;
    std::string executable;
    std::string version_label;
};

Status apply_staged_release(const ApplyArgs& args, const VerifyKeys& keys);

Status validate_version_label(std::string_view label);
Status wait_for_exit(std::optional<std::uint32_t> first, std::optional<std::uint32_t> second);
Result<std::string> new_health_token();

}  // namespace orvik::updater
