/*
 * Runs the updater's command line. The argument count alone picks the command, and the first
 * argument must then be that command's word, or the result is USAGE. The packager runs without
 * keys; the other three commands load the verify keys first and pass their arguments on, with
 * free-text arguments made valid UTF-8. A failure prints one line with the error's text to
 * standard error and turns into an exit code.
 */
#include "cli.h"

#include <fcntl.h>

#include <cstdint>

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "apply.h"
#include "manifest.h"
#include "orvik/common/decimal.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "packager.h"
#include "stager.h"

namespace orvik::updater {
namespace {

namespace fio = platform::fileio;

inline constexpr std::string_view WORD_VERIFY = "verify-manifest";
inline constexpr std::string_view WORD_PACKAGER = "packager";
inline constexpr std::string_view WORD_STAGE = "stage";
inline constexpr std::string_view WORD_APPLY = "apply-staged";

// The error's text and a newline go to standard error in one write, and a failed write is ignored.
void write_error_line(ErrorCode c) {
    std::string line(c.text);
    line.push_back('\n');
    (void)fio::write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Valid UTF-8 is kept byte for byte; anything else is decoded lossily, so later code always gets
// valid text.
std::string text_arg(std::string_view native) {
    return utf::is_valid_utf8(native) ? std::string(native) : utf::decode_lossy(native);
}

// Zero, and any text the parser rejects against the 32-bit limit, give nullopt rather than an
// error, so a bad process id never fails the command.
std::optional<std::uint32_t> parse_pid_arg(std::string_view native) {
    const std::string text = text_arg(native);
    const std::optional<std::uint64_t> v = parse_unsigned_decimal(text, 0xFFFF'FFFFULL);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

Status run_verify_manifest(const std::string& manifest_path, const std::string& signature_path,
                           const VerifyKeys& keys) {
    // Links are followed here; a pipe or device is no file and cannot stall the command.
    const platform::Result<std::string> manifest =
        fio::read_file_at(AT_FDCWD, manifest_path, SIZE_MAX, /*follow_link=*/true);
    if (!manifest) return code::MANIFEST_UNAVAILABLE;
    const platform::Result<std::string> signature =
        fio::read_file_at(AT_FDCWD, signature_path, SIZE_MAX, /*follow_link=*/true);
    if (!signature) return code::SIGNATURE_UNAVAILABLE;
    return verify_manifest_signature(*manifest, *signature, keys).status();
}

Status dispatch(std::span<const std::string> args) {
    const std::size_t count = args.size();
    std::string_view word;
    // The count includes the command word: "stage" followed by seven values makes 8.
    switch (count) {
        case 3: word = WORD_VERIFY; break;
        case 4: word = WORD_PACKAGER; break;
        case 8: word = WORD_STAGE; break;
        case 9: word = WORD_APPLY; break;
        default: return code::USAGE;
    }
    if (args[0] != word) return code::USAGE;

    // The packager returns before load_verify_keys, so it runs even when the keys cannot be
    // loaded.
    if (count == 4) return run_packager(args[1], args[2], args[3]);

    ORVIK_ASSIGN_OR_RETURN(const VerifyKeys keys, load_verify_keys());

    if (count == 3) return run_verify_manifest(args[1], args[2], keys);
    if (count == 8) {
        StageArgs a;
        a.manifest_path = args[1];
        a.signature_path = args[2];
        a.cache_dir = args[3];
        a.staging_dir = args[4];
        a.chunk_base_url = text_arg(args[5]);
        a.current_version = text_arg(args[6]);
        a.install_root = args[7];
        return stage_release(a, keys);
    }
    ApplyArgs a;
    a.install_root = args[1];
    a.staging_root = args[2];
    a.manifest_path = args[3];
    a.signature_path = args[4];
    a.first_pid = parse_pid_arg(args[5]);
    a.second_pid = parse_pid_arg(args[6]);
    a.executable = args[7];
    a.version_label = text_arg(args[8]);
    return apply_staged_release(a, keys);
}

int exit_code_for(const Status& status) noexcept {
    if (status.ok()) return EXIT_OK;
    // Only USAGE gets its own exit code; every other error shares EXIT_FAILURE_CODE.
    return status.error() == code::USAGE ? EXIT_USAGE : EXIT_FAILURE_CODE;
}

int run_main(int argc, char** argv) {
    // An internal fault (an allocation failure included) ends the process at
    // once, without a message beside the one error line the caller reads.
    std::set_terminate([] { std::abort(); });
    // argv[0] is left out, so args[0] is the command word that dispatch checks.
    std::vector<std::string> args;
    if (argc > 1) args.reserve(static_cast<std::size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const Status status = dispatch(args);
    if (!status.ok()) write_error_line(status.error());
    return exit_code_for(status);
}

}  // namespace orvik::updater
