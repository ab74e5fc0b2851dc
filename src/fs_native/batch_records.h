// The batch call's request, its per-file statuses, and its result records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace orvik::fs {

inline constexpr std::size_t BATCH_MAX_FILES = 64;

inline constexpr std::string_view STATUS_READY = "READY";
inline constexpr std::string_view STATUS_CANCELLED = "CANCELLED";
inline constexpr std::string_view STATUS_REJECTED_PATH = "REJECTED_PATH";
inline constexpr std::string_view STATUS_OVERSIZE = "OVERSIZE";
inline constexpr std::string_view STATUS_DELEGATE_JAVA = "DELEGATE_JAVA";
inline constexpr std::string_view STATUS_SKIPPED_BINARY = "SKIPPED_BINARY";

struct PrepareFileRequest {
    std::string path;
    std::string mode;
};
struct PrepareBatchRequest {
    std::string root;
    std::vector<PrepareFileRequest> files;
    std::uint64_t maxFileBytes = 0;
};
// The request has no defaults: absent or blank text fails. Also fails for more
// than BATCH_MAX_FILES files or a maxFileBytes of 0.
std::optional<PrepareBatchRequest> read_prepare_batch_request(const char* text);
bool read_prepare_file_request(const json::Value& v, PrepareFileRequest& out);

struct PreparedFile {
    std::string path;
    std::string_view status;
    std::optional<std::string> sha256;
    std::vector<std::string> chunks;
};
struct PrepareBatchResult {
    std::vector<PreparedFile> files;
    bool cancelled = false;
};

// Compact JSON, keys in declared order.
std::string write_prepare_batch_result(const PrepareBatchResult& r);
void write_prepared_file(json::Writer& w, const PreparedFile& f);

}  // namespace orvik::fs
