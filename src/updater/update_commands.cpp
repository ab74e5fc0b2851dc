/*
 * Copies each field of the stage or apply command arguments into the updater's own argument struct
 * and runs stage_release or apply_staged_release with the given keys, passing its status back
 * unchanged.
 */
#include "update_commands.h"

#include "apply.h"
#include "stager.h"

namespace orvik::updater {

Status run_stage_command(const StageCommandArgs& a, const VerifyKeys& keys) {
    StageArgs s;
    s.manifest_path = a.manifest_path;
    s.signature_path = a.signature_path;
    s.cache_dir = a.cache_dir;
    s.staging_dir = a.staging_dir;
    s.chunk_base_url = a.chunk_base_url;
    s.current_version = a.current_version;
    s.install_root = a.install_root;
    // Success may also mean that an existing staging folder was already sealed and verified, with
    // nothing downloaded or written.
    return stage_release(s, keys);
}

Status run_apply_command(const ApplyCommandArgs& a, const VerifyKeys& keys) {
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
}

}  // namespace orvik::updater
