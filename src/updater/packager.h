// Release-tree building (also used by stage to seed its cache) and the
// packager command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chunk_store.h"
#include "errors.h"
#include "manifest.h"

namespace orvik::updater {

inline constexpr const char* VERSION_VARIABLE = "ORVIK_UPDATE_VERSION";
inline constexpr const char* CHANNEL_VARIABLE = "ORVIK_UPDATE_CHANNEL";
inline constexpr const char* CRITICAL_VARIABLE = "ORVIK_UPDATE_CRITICAL";

// Appends the path relative to root of every regular file below dir, depth
// first in listing order. TREE_UNAVAILABLE, LINK_OR_SPECIAL_FILE_REJECTED,
// PATH_ESCAPE.
Status collect_tree_files(const std::string& root, const std::string& dir, std::vector<std::string>& out);

// The same walk of a held root, from the root itself.
Status collect_tree_files_at(int root_fd, std::vector<std::string>& out);

// Ascending path order: component by component, each compared as bytes; a
// path that is a leading part of another sorts first.
bool tree_path_less(std::string_view a, std::string_view b);

// Chunk objects of every file below root in chunk_dir, and the unsigned
// manifest of the tree (critical false, executable false).
Result<Manifest> build_manifest_from_tree(const std::string& root, const std::string& chunk_dir,
                                          std::string_view version, std::string_view channel,
                                          const ChunkStoreOptions& options = {});

// The tree builder on a root and a chunk directory held open: everything is
// read and written beneath them, with links refused on the way, so neither a
// swapped name nor a path of any length leads elsewhere.
Result<Manifest> build_manifest_from_tree_at(int root_fd, int chunk_fd, std::string_view version,
                                             std::string_view channel, const ChunkStoreOptions& options = {});
// INPUT_INVALID for a blank version or a channel other than "stable" or "test".
Status check_tree_settings(std::string_view version, std::string_view channel);

// The last component's extension (after its last "." that is not its first
// character) replaced by ext, or ext appended.
std::string replace_extension(std::string_view path, std::string_view ext);

// Manifest through "<M>.json.tmp" onto M, then the envelope through the
// signature's temporary onto the signature file.
Status commit_packager_outputs(const std::string& manifest_path, std::string_view manifest_bytes,
                               std::string_view envelope_bytes);

// The packager command: settings from the environment, tree, manifest,
// signature, commit.
Status run_packager(const std::string& input_dir, const std::string& manifest_path,
                    const std::string& chunk_dir);

}  // namespace orvik::updater
