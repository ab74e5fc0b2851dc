#include "update_commands.h"

// The stage and apply modules land on their own; until one is part of the
// build its command is refused like an unknown command.
#if __has_include("stager.h")
#include "stager.h"
#define ORVIK_UPDATER_HAS_STAGE 1
#endif
#if __has_include("apply.h")
#include "apply.h"
#define ORVIK_UPDATER_HAS_APPLY 1
#endif

namespace orvik::updater {

Status run_stage_command(const StageCommandArgs& a, const VerifyKeys& keys) {
#ifdef ORVIK_UPDATER_HAS_STAGE
    StageArgs s;
    s.manifest_path = a.manifest_path;
    s.signature_path = a.signature_path;
    s.cache_dir = a.cache_dir;
    s.staging_dir = a.staging_dir;
    s.chunk_base_url = a.chunk_base_url;
    s.current_version = a.current_version;
    s.install_root = a.install_root;
    return stage_release(s, keys);
#else
    (void)a;
    (void)keys;
    return code::USAGE;
#endif
}

Status run_apply_command(const ApplyCommandArgs& a, const VerifyKeys& keys) {
#ifdef ORVIK_UPDATER_HAS_APPLY
    ApplyArgs s;
    s.install_root = a.install_root;
    s.staging_root = a.staging_root;
    s.manifest_path = a.manifest_path;
    s.signature_path = a.signature_path;
    s.first_pid = a.first_pid;
    s.second_pid = a.second_pid;
    s.executable = a.executable;
    s.version_label = a.version_label;
    return apply_staged_release(s, keys);
#else
    (void)a;
    (void)keys;
    return code::USAGE;
#endif
}

}  // namespace orvik::updater
