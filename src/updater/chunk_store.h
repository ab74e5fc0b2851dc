// Content-addressed chunk objects: one zstd frame per chunk, named by the
// chunk's digest text and ".zst", committed through a temporary and a rename.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "manifest.h"

namespace orvik::updater {

inline constexpr int CHUNK_ZSTD_LEVEL = 19;
// Chunks shorter than this declare their length in the frame header.
inline constexpr std::size_t CONTENT_SIZE_PROBE_BYTES = 131'072;
inline constexpr std::string_view CHUNK_OBJECT_SUFFIX = ".zst";
// The most bytes of one chunk object that are ever read, from any chunk
// directory or download.
inline constexpr std::uint64_t MAX_CHUNK_OBJECT_BYTES = 8 * 1024 * 1024;

struct ChunkStoreOptions {
    // The stage command's cache: an existing object that fails its check is
    // removed (the call still fails), so that the next run writes it afresh
    // instead of failing on it forever.
    bool remove_failed_objects = false;
};

// The object path of a digest inside a chunk directory.
std::string chunk_object_path(const std::string& chunk_dir, std::string_view digest);

// Makes sure the chunk directory holds the object for bytes (1 to
// MAX_CHUNK_BYTES of them): an existing object is decoded and compared, a
// missing one compressed and committed. CHUNK_PATH_INVALID, CHUNK_READ_FAILED,
// CHUNK_CORRUPT, CHUNK_CONTENT_ADDRESS_MISMATCH, CHUNK_COMPRESS_FAILED,
// CHUNK_WRITE_FAILED, CHUNK_COMMIT_FAILED. An existing object above
// MAX_CHUNK_OBJECT_BYTES is not read: CHUNK_READ_FAILED. New objects are
// flushed to the disk before and after their rename, so that a power loss
// leaves no torn object under a chunk's name.
Result<ChunkRef> store_chunk(const std::string& chunk_dir, std::span<const std::uint8_t> bytes,
                             const ChunkStoreOptions& options = {});

// The same for a chunk directory held open: every name is taken beneath it.
Result<ChunkRef> store_chunk_at(int dir_fd, std::span<const std::uint8_t> bytes,
                                const ChunkStoreOptions& options = {});
// The temporary object's name: "." digest "." process id ".tmp".
std::string object_temporary_name(std::string_view digest);

// One zstd frame of bytes, as store_chunk writes it (level 19, no checksum,
// content size declared below CONTENT_SIZE_PROBE_BYTES). False when the
// compressor fails.
bool compress_chunk(std::span<const std::uint8_t> bytes, std::string& out);

enum class DecodeOutcome : std::uint8_t { Complete, Corrupt, TooLong };
// Decodes a zstd stream (frame after frame, skippable frames skipped) into
// out, stopping with TooLong once more than max_bytes would be produced.
DecodeOutcome decode_chunk_object(std::string_view object, std::size_t max_bytes, std::string& out);

}  // namespace orvik::updater
