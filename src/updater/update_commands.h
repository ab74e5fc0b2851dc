// The two commands that run on the user's machine, as the command line hands
// them over: converted arguments and the loaded verification keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors.h"
#include "signature.h"

namespace orvik::updater {

struct StageCommandArgs {
    std::string manifest_path;
    std::string signature_path;
    std::string cache_dir;
    std::string staging_dir;
    std::string chunk_base_url;    // text
    std::string current_version;   // text
    std::string install_root;
};

struct ApplyCommandArgs {
    std::string install_root;
    std::string staging_root;
    std::string manifest_path;
    std::string signature_path;
    std::optional<std::uint32_t> first_pid;
    std::optional<std::uint32_t> second_pid;
    std::string executable;
    std::string version_label;     // text
};

Status run_stage_command(const StageCommandArgs& args, const VerifyKeys& keys);
Status run_apply_command(const ApplyCommandArgs& args, const VerifyKeys& keys);

}  // namespace orvik::updater
