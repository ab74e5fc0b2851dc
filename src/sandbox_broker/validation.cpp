/*
 * Checks the two broker requests, launch and exec, before anything is created, reading only the
 * file system and the broker's environment. Each request first passes cheap checks on its fields,
 * counts and sizes, then environment entries are screened for secret-looking names and values, and
 * finally paths are checked. A path must be absolute, free of NUL and "..", and have no missing or
 * linked component; it is then canonicalized, and folders must be real directories off pseudo file
 * systems. The working directory must lie inside a read root, no root may overlap the broker's own
 * state folders, and the executable must sit inside a read root or a system root named by the
 * environment.
 */
#include "validation.h"

#include <unistd.h>

#include <cstdlib>
#include <variant>

#include <orvik/common/path_text.h>
#include <orvik/common/utf.h>
#include <orvik/platform/fs.h>
#include <orvik/platform/sandbox/app_container.h>
#include <orvik/platform/sandbox/mount_table.h>

#include "ledger.h"

namespace orvik::broker {

namespace {

// The components of a path: the root separator (as "/") when the path is
// absolute, then every name; empty names and "." are not components.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The root becomes its own one-character component so that reject_redirected_components can
    // restart its walk from "/"; for example "/a//./b" gives {"/", "a", "b"}.
    if (!path.empty() && path[0] == platform::SEPARATOR) {
        out.push_back(path.substr(0, 1));
        i = 1;
    }
    while (i < path.size()) {
        std::size_t j = path.find(platform::SEPARATOR, i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view name = path.substr(i, j - i);
        // Empty names from doubled or trailing separators and "." are dropped, while ".." is kept
        // for has_parent_component to see.
        if (!name.empty() && name != ".") out.push_back(name);
        i = j + 1;
    }
    return out;
}

// A NUL byte cannot travel on: it would end a path or an argument early and,
// in the child's environment block, end an entry and start another one.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Works on the text, so "/a/../a" is refused even though it would resolve to a folder inside a
// root.
bool has_parent_component(std::string_view path) {
    for (std::string_view c : components(path)) {
        if (c == "..") return true;
    }
    return false;
}

// Checks 1 to 4 shared by folders and the executable; gives the canonical form.
std::optional<std::string> checked_canonical(std::string_view path) {
    // Text checks come first, and reject_redirected_components runs before canonical_path, so a
    // link anywhere on the path refuses it instead of being resolved through.
    if (has_nul(path)) return std::nullopt;
    if (!platform::is_absolute(path)) return std::nullopt;
    if (has_parent_component(path)) return std::nullopt;
    if (!reject_redirected_components(path)) return std::nullopt;
    if (auto canonical = platform::canonical_path(std::string(path))) return std::move(*canonical);
    return std::nullopt;
}

bool starts_with_any(std::string_view path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (path_starts_with(path, root)) return true;
    }
    return false;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// A name holding "=" would split the entry when it is passed on. test_name is false for exec
// requests, so there only the value is screened for secrets.
bool environment_entry_ok(const std::string& name, const std::string& value, bool test_name) {
    if (name.empty()) return false;
    if (contains(name, "=")) return false;
    if (has_nul(name) || has_nul(value)) return false;
    if (test_name && is_secret_env_name(name)) return false;
    if (value.size() > MAX_ENVIRONMENT_VALUE_BYTES) return false;
    if (looks_like_secret_value(value)) return false;
    return true;
}

bool arguments_ok(const std::vector<std::string>& arguments) {
    if (arguments.size() > MAX_ARGUMENTS) return false;
    for (const std::string& a : arguments) {
        if (a.size() > MAX_ARGUMENT_BYTES || has_nul(a)) return false;
    }
    return true;
}

// The canonical form of a folder that need not exist yet: its deepest existing
// ancestor resolved, the rest appended as written.
std::optional<std::string> canonical_or_planned(std::string path) {
    if (!platform::is_absolute(path)) {
        // The relative path is made absolute against the broker's own current directory; a failing
        // getcwd gives nothing.
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
        path = std::string(cwd) + platform::SEPARATOR + path;
    }
    std::vector<std::string_view> rest;
    std::string head = path;
    while (true) {
        // The loop trims one trailing component per pass until a prefix resolves. For "/a/b/c"
        // where only "/a" exists, rest becomes {"c", "b"} and the output is canonical("/a") +
        // "/b/c".
        if (auto c = platform::canonical_path(head)) {
            std::string out = *c;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                // Missing components are appended as text, so a ".." among them cannot be resolved
                // and the whole path is refused.
                if (*it == "..") return std::nullopt;
                // This skips the separator when the resolved prefix is "/" itself, avoiding "//b".
                if (out.back() != platform::SEPARATOR) out += platform::SEPARATOR;
                out.append(*it);
            }
            return out;
        }
        const auto slash = head.find_last_of(platform::SEPARATOR);
        // If no prefix below the root exists (head is "/x" and missing), the result is nothing.
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        // The view points into path, which never changes, while head shrinks. head is always a
        // prefix of path, so the same offsets apply.
        const std::string_view name = std::string_view(path).substr(slash + 1, head.size() - slash - 1);
        if (!name.empty() && name != ".") rest.push_back(name);
        head.resize(slash);
    }
}

// The folders a sandbox must never reach: the ledger and ACL records, the
// profile store, and the folder of the ledger's lock. A grant on any of them,
// or on a folder holding one, would let the child rewrite what every later run
// and recovery depends on, or reach other sandboxes' folders.
std::vector<std::string> broker_state_folders() {
    // A state folder whose form cannot be worked out is left out of the list rather than failing
    // the request.
    std::vector<std::string> out;
    auto add = [&](const std::optional<std::string>& p) {
        if (!p) return;
        if (auto c = canonical_or_planned(*p)) out.push_back(std::move(*c));
    };
    add(broker_state_dir());
    add(platform::sandbox::profile_store_dir());
    // The folder the ledger's lock file lies in, named as the lock names it
    // but not made here: validation changes nothing.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        add(std::string(run));
    } else {
        add("/tmp/named-mutex-" + std::to_string(::geteuid()));
    }
    return out;
}

// A canonical root that is, holds or lies inside the broker's state.
bool touches_broker_state(const std::string& canonical_root, const std::vector<std::string>& state) {
    for (const std::string& s : state) {
        if (path_starts_with(canonical_root, s) || path_starts_with(s, canonical_root)) return true;
    }
    return false;
}

}  // namespace

// ---- words -------------------------------------------------------------------------

bool is_secret_env_name(std::string_view name) {
    // The name is lowered and matched as a substring, so "GITHUB_TOKEN" is caught through "token".
    const std::string lower = utf::ascii_lower(name);
    for (std::string_view word : SECRET_NAME_WORDS) {
        if (contains(lower, word)) return true;
    }
    return false;
}

bool looks_like_secret_value(std::string_view value) {
    const std::string lower = utf::ascii_lower(value);
    // A marker anywhere in the value is enough, for example "Bearer abc" after lowering.
    for (std::string_view marker : SECRET_VALUE_MARKERS) {
        if (contains(lower, marker)) return true;
    }
    const bool valid = utf::is_valid_utf8(lower);
    // A word counts only when optional white space and then '=' or ':' follow it. "Password : x"
    // returns true, while "tokens=1" does not, because 's' follows "token".
    for (std::string_view word : SECRET_VALUE_WORDS) {
        std::size_t at = lower.find(word);
        while (at != std::string::npos) {
            std::size_t i = at + word.size();
            // skip white space in the Unicode sense (values read from JSON are valid UTF-8)
            while (i < lower.size()) {
                // Code-point decoding is used only on valid UTF-8; otherwise just the six ASCII
                // white-space bytes are skipped.
                if (!valid) {
                    const char c = lower[i];
                    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                        ++i;
                        continue;
                    }
                    break;
                }
                std::size_t next = i;
                if (!utf::is_white_space(utf::next_code_point(lower, next))) break;
                i = next;
            }
            if (i < lower.size() && (lower[i] == '=' || lower[i] == ':')) return true;
            // The search resumes after this occurrence, so a later "token=" in the same value is
            // still found.
            at = lower.find(word, at + word.size());
        }
    }
    return false;
}

bool credential_names_match(const SecretMap& secrets, const std::vector<std::string>& names) {
    // Sizes must match, and each requested name must be a key of secrets.
    if (names.size() != secrets.size()) return false;
    for (const std::string& name : names) {
        if (!secrets.contains(name)) return false;
    }
    return true;
}

// ---- paths -------------------------------------------------------------------------

bool path_starts_with(std::string_view a, std::string_view b) {
    return path_text::starts_with_components(a, b, path_text::RootComponent::Counts);
}

// Each prefix of the path is stated without following links, from "/" down to the full path. A
// prefix that is missing, unreadable or a link makes the result false.
bool reject_redirected_components(std::string_view path) {
    std::string built;
    built.reserve(path.size());
    for (std::string_view c : components(path)) {
        if (c == "/") {
            built.clear();
            built.push_back(platform::SEPARATOR);
        } else {
            // No separator is added after a bare "/" or at the start of a relative path, so
            // prefixes read "/usr" and "a/b".
            if (!built.empty() && built.back() != platform::SEPARATOR) built.push_back(platform::SEPARATOR);
            built.append(c);
        }
        const platform::Result<platform::FileInfo> info = platform::stat_no_follow(built);
        if (!info || info->type == platform::FileType::Missing) return false;
        if (info->type == platform::FileType::Link) return false;
    }
    return true;
}

std::optional<std::string> validate_directory(std::string_view path) {
    std::optional<std::string> canonical = checked_canonical(path);
    if (!canonical) return std::nullopt;
    const platform::Result<platform::FileInfo> info = platform::stat_follow(*canonical);
    if (!info || info->type != platform::FileType::Directory) return std::nullopt;
    // Folders of proc, sysfs, devtmpfs and the like hold kernel objects, not
    // files: no grant is for them. Unknown counts as such.
    if (platform::sandbox::on_pseudo_file_system(*canonical).value_or(true)) return std::nullopt;
    return canonical;
}

// The check is all or nothing: the first root that fails validate_directory fails the whole list.
std::optional<std::vector<std::string>> canonical_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    for (const std::string& root : roots) {
        std::optional<std::string> c = validate_directory(root);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
}

bool validate_request_paths(std::string_view executable, std::string_view working_directory,
                            const std::vector<std::string>& read_roots) {
    const std::optional<std::vector<std::string>> roots = canonical_roots(read_roots);
    if (!roots) return false;
    const std::optional<std::string> cwd = validate_directory(working_directory);
    if (!cwd) return false;
    const std::optional<std::string> exe = checked_canonical(executable);
    if (!exe) return false;
    const platform::Result<platform::FileInfo> info = platform::stat_follow(*exe);
    // The executable must exist and must not be a folder after links are followed.
    if (!info || info->type == platform::FileType::Missing || info->type == platform::FileType::Directory ||
        info->type == platform::FileType::Link) {
        return false;
    }
    // Both sides are canonical here, so the containment test is not fooled by differing spellings
    // of the same folder.
    if (!starts_with_any(*cwd, *roots)) return false;
    // Every read root is tested against the state folders, not just the ones containing the
    // working directory.
    const std::vector<std::string> state = broker_state_folders();
    for (const std::string& root : *roots) {
        if (touches_broker_state(root, state)) return false;
    }
    if (starts_with_any(*exe, *roots)) return true;
    // Unset variables, values that are not valid UTF-8, and values that fail validate_directory
    // are skipped. Where none apply, only the read roots can hold the executable.
    for (std::string_view variable : SYSTEM_EXECUTABLE_ROOT_VARIABLES) {
        const char* value = std::getenv(std::string(variable).c_str());
        if (value == nullptr || !utf::is_valid_utf8(value)) continue;
        const std::optional<std::string> system_root = validate_directory(value);
        if (!system_root) continue;
        if (path_starts_with(*exe, *system_root)) return true;
    }
    return false;
}

// ---- the two requests ------------------------------------------------------------------

std::string default_working_directory(const LaunchRequest& request) {
    // A present but empty working directory is returned as is, and later fails the absolute-path
    // check.
    if (request.working_directory) return *request.working_directory;
    // With no read roots, the result is empty. Launch validation refuses that case before this
    // result is used.
    return request.allowed_read_roots.empty() ? std::string() : request.allowed_read_roots.front();
}

Status validate_launch_request(const BrokerRequest& request, const SecretMap& secrets) {
    const auto* r = std::get_if<LaunchRequest>(&request);
    constexpr ErrorCode invalid = INVALID_REQUEST;
    if (r == nullptr) return invalid;
    if (r->protocol != LAUNCH_PROTOCOL) return invalid;
    if (utf::is_blank(r->server_id)) return invalid;
    if (r->executable.empty()) return invalid;
    if (!arguments_ok(r->arguments)) return invalid;
    if (r->environment.size() > MAX_ENVIRONMENT_ENTRIES) return invalid;
    if (r->allowed_read_roots.empty()) return invalid;
    // Any network allowlist entry refuses a launch request.
    if (!r->network_allowlist.empty()) return invalid;
    if (r->credential_environment_names.size() > MAX_CREDENTIAL_NAMES) return invalid;
    for (const auto& [name, value] : r->environment) {
        // Launch requests also screen names, so a secret must travel only through
        // credential_environment_names.
        if (!environment_entry_ok(name, value, true)) return invalid;
    }
    if (!validate_request_paths(r->executable, default_working_directory(*r), r->allowed_read_roots)) {
        return invalid;
    }
    if (!credential_names_match(secrets, r->credential_environment_names)) return invalid;
    return {};
}

Status validate_exec_request(const BrokerRequest& request, const SecretMap& secrets) {
    const auto* r = std::get_if<ExecSandboxRequest>(&request);
    constexpr ErrorCode invalid = INVALID_REQUEST;
    if (r == nullptr) return invalid;
    if (r->protocol != EXEC_PROTOCOL) return invalid;
    if (r->executable.empty()) return invalid;
    if (r->working_directory.empty()) return invalid;
    if (r->allowed_read_roots.empty()) return invalid;
    if (!arguments_ok(r->arguments)) return invalid;
    if (r->allowed_write_roots.size() > MAX_WRITE_ROOTS) return invalid;
    if (r->environment.size() > MAX_ENVIRONMENT_ENTRIES) return invalid;
    if (r->credential_environment_names.size() > MAX_CREDENTIAL_NAMES) return invalid;
    // Each of the four limits must be nonzero.
    if (r->wall_clock_timeout_ms == 0 || r->max_memory_bytes == 0 || r->max_processes == 0 ||
        r->max_output_bytes == 0) {
        return invalid;
    }
    for (const auto& [name, value] : r->environment) {
        if (!environment_entry_ok(name, value, false)) return invalid;
    }
    if (!validate_request_paths(r->executable, r->working_directory, r->allowed_read_roots)) return invalid;
    const std::vector<std::string> state = broker_state_folders();
    // Every write root must be a valid directory, clear of broker state, and inside some read
    // root. For example, "/w/out" passes with read root "/w".
    for (const std::string& write_root : r->allowed_write_roots) {
        const std::optional<std::string> canonical = validate_directory(write_root);
        if (!canonical) return invalid;
        if (touches_broker_state(*canonical, state)) return invalid;
        bool inside = false;
        for (const std::string& read_root : r->allowed_read_roots) {
            // Read roots are validated again for each write root. Any that failed would already
            // have refused the request in validate_request_paths.
            const std::optional<std::string> read_canonical = validate_directory(read_root);
            if (read_canonical && path_starts_with(*canonical, *read_canonical)) {
                inside = true;
                break;
            }
        }
        if (!inside) return invalid;
    }
    // This runs last, after every file-system check has passed.
    if (!credential_names_match(secrets, r->credential_environment_names)) return invalid;
    return {};
}

}  // namespace orvik::broker
