// The stage command: assembles a newer release in a sealed staging directory
// from the local chunk cache and an HTTPS chunk store.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_store.h"
#include "errors.h"
#include "manifest.h"
#include "orvik/platform/unique_fd.h"
#include "signature.h"
#include "staged_verify.h"

namespace orvik::updater {

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 512ull * 1024 * 1024;

struct StageArgs {
    std::string manifest_path;
    std::string signature_path;
    std::string cache_dir;
    std::string staging_dir;
    std::string chunk_base_url;
    std::string current_version;
    std::string install_root;
};

Status stage_release(const StageArgs& args, const VerifyKeys& keys);

// "https://", the authority, the path without trailing slashes, and "/";
// else HTTPS_REQUIRED or CHUNK_BASE_URL_INVALID.
Result<std::string> normalize_chunk_base_url(std::string_view url);

enum class StagingState : std::uint8_t { AlreadySealed, ReadyEmpty };
// The staging folder, held open from its check on, and what it holds.
struct PreparedStaging {
    StagingState state = StagingState::ReadyEmpty;
    orvik::platform::UniqueFd fd;
};
Result<PreparedStaging> prepare_staging_dir(const StageArgs& args, const Manifest& manifest,
                                            const VerifyKeys& keys);

// Relative paths of every file below the staging root, or STAGING_PATH_INVALID.
Result<ExpectedPaths> collect_staged_files(const std::string& root);
Result<ExpectedPaths> collect_staged_files_at(int root_fd);

// Fetches one missing object with curl into a download file that the updater
// makes beneath the held cache folder; the caller commits it to the cache
// once it has decoded to its chunk.
Result<std::string> download_chunk(int cache_fd, std::string_view digest, const std::string& base_url,
                                   std::uint64_t& download_total);

// Writes the seal into the open staging folder.
Status write_verified_seal(int staging_fd, const VerifiedSeal& seal);

}  // namespace orvik::updater
