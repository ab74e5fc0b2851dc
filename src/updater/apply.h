// The apply-staged command: swaps a verified staged release into place,
// starts it with a health token and rolls back unless it acknowledges in time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "orvik/platform/process.h"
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

// Finishes or undoes an apply that a crash interrupted beside this
// installation root (as given): an acknowledged release stays, any other goes
// back to its staging path (or the failed-install folder) with the previous
// release back in place. Success when there was nothing to do.
Status recover_interrupted_apply(const std::string& install_root);

Status validate_version_label(std::string_view label);
// SAME_VOLUME_REQUIRED unless both canonical roots lie on one file system.
Status same_volume(const std::string& install_root, const std::string& staging_root);
// The new instance with its four arguments, null streams, the installation
// root as working folder, in a process group of its own. `before_run` is
// given its id before it runs anything.
orvik::platform::Result<orvik::platform::Process> start_health_child(
    const std::string& executable, const std::string& token, const std::string& health_dir,
    const std::string& install_root, const std::function<void(int pid)>& before_run = {});
Status wait_for_exit(std::optional<std::uint32_t> first, std::optional<std::uint32_t> second);
Result<std::string> new_health_token();

}  // namespace orvik::updater
