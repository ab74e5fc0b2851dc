/*
 * Turns the tray's command line and environment into settings: the data folder, the worker program
 * found beside a folder, and the reconcile interval. Every environment read goes through a GetEnv
 * function, so lookups can be replaced.
 */
#include "config.h"

#include <cstdlib>

#include "orvik/common/utf.h"

#include "decimal.h"

namespace orvik::tray {

StopFlag CTRL_FLAG{0};

std::optional<Options> parse_options(const std::vector<std::string_view>& words) {
    Options o;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--no-tray") {
            o.no_tray = true;
        } else if (words[i] == "--data-dir") {
            // A trailing --data-dir with no word after it is a usage error, as is any unknown
            // word.
            if (i + 1 == words.size()) return std::nullopt;
            o.data_dir = std::string(words[++i]);
        } else {
            return std::nullopt;
        }
    }
    return o;
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {
// The Windows profile variables first; where they are unset, their Linux
// counterparts (XDG data home, else ~/.local/share, for the application-data
// folder; the home folder for the profile). Empty XDG or HOME values are unset,
// as the XDG rules say.
std::optional<std::string> base_folder(GetEnv env) {
    // APPDATA and USERPROFILE are taken even when empty; an empty base then makes resolve_data_dir
    // return the bare folder name.
    if (auto v = env("APPDATA")) return v;
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return v;
    auto home = env("HOME");
    if (home && !home->empty()) return platform::join_path(*home, ".local/share");
    if (auto v = env("USERPROFILE")) return v;
    return std::nullopt;
}
}  // namespace

std::string resolve_data_dir(const Options& options, GetEnv env) {
    if (options.data_dir) return *options.data_dir;
    const auto dev = env("ORVIK_DEVELOPMENT");
    // Only the exact value "true" picks the development folder; "TRUE" or "1" do not.
    const std::string_view name = dev && *dev == "true" ? DEV_DATA_FOLDER_NAME : DATA_FOLDER_NAME;
    const auto base = base_folder(env);
    if (!base || base->empty()) return std::string(name);
    return platform::join_path(*base, name);
}

std::optional<std::string> find_worker_executable(const std::string& folder) {
    for (std::string_view name : WORKER_EXECUTABLE_NAMES) {
        std::string path = platform::join_path(folder, name);
        auto info = platform::stat_follow(path);
        // Links to regular files count. Names are tried in order, so orvik-indexer-worker wins
        // when both exist.
        if (info && info->type == platform::FileType::Regular) return path;
    }
    return std::nullopt;
}

std::uint64_t parse_reconcile_seconds(std::optional<std::string_view> text) {
    if (!text || !utf::is_valid_utf8(*text)) return DEFAULT_RECONCILE_SECONDS;
    std::uint64_t v = 0;
    if (!parse_unsigned(*text, v)) return DEFAULT_RECONCILE_SECONDS;
    // Example: "0" and "86401" fall back to 300, while "+60" gives 60.
    if (v < 1 || v > MAX_RECONCILE_SECONDS) return DEFAULT_RECONCILE_SECONDS;
    return v;
}

std::uint64_t read_reconcile_interval(GetEnv env) {
    const auto v = env("ORVIK_INDEXER_RECONCILE_SECONDS");
    if (!v) return DEFAULT_RECONCILE_SECONDS;
    return parse_reconcile_seconds(std::string_view(*v));
}

}  // namespace orvik::tray
