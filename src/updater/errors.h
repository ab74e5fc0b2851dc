// Error codes of orvik-updater and the small result types that carry them.
// Every operation returns a value or exactly one of these codes; only main
// turns a code into the error line and the exit status.
#pragma once

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvik::updater {

// One failure cause: an ASCII UPPER_SNAKE word. Only the constants below are
// ever constructed, so a code never carries free text.
struct ErrorCode {
    // Views the string literal given to a constant. Literals have static storage, so copying a
    // code is cheap and its text stays valid.
    std::string_view text;
    // Compares the text, not its address, so a copy of a constant equals the constant.
    constexpr bool operator==(const ErrorCode& other) const noexcept { return text == other.text; }
};

namespace code {
// In the order of the updater's list of codes by raising module.
// Command line and verify-manifest.
inline constexpr ErrorCode USAGE{"USAGE"};
// Each constant's text is spelled exactly as its name.
inline constexpr ErrorCode MANIFEST_UNAVAILABLE{"MANIFEST_UNAVAILABLE"};
inline constexpr ErrorCode SIGNATURE_UNAVAILABLE{"SIGNATURE_UNAVAILABLE"};
// Manifest model and policy.
inline constexpr ErrorCode MANIFEST_POLICY_INVALID{"MANIFEST_POLICY_INVALID"};
inline constexpr ErrorCode MANIFEST_PATH_INVALID{"MANIFEST_PATH_INVALID"};
inline constexpr ErrorCode MANIFEST_SIZE_INVALID{"MANIFEST_SIZE_INVALID"};
inline constexpr ErrorCode MANIFEST_CHUNK_INVALID{"MANIFEST_CHUNK_INVALID"};
inline constexpr ErrorCode PATH_INVALID{"PATH_INVALID"};
inline constexpr ErrorCode VERSION_INVALID{"VERSION_INVALID"};
// Signature envelope, keys and verification.
inline constexpr ErrorCode VERIFY_KEY_REQUIRED{"VERIFY_KEY_REQUIRED"};
inline constexpr ErrorCode VERIFY_KEY_INVALID{"VERIFY_KEY_INVALID"};
inline constexpr ErrorCode PQ_VERIFY_KEY_INVALID{"PQ_VERIFY_KEY_INVALID"};
inline constexpr ErrorCode PQ_VERIFY_KEY_REQUIRED{"PQ_VERIFY_KEY_REQUIRED"};
inline constexpr ErrorCode MANIFEST_INVALID{"MANIFEST_INVALID"};
inline constexpr ErrorCode SIGNATURE_INVALID{"SIGNATURE_INVALID"};
inline constexpr ErrorCode SIGNATURE_ALGORITHM_UNSUPPORTED{"SIGNATURE_ALGORITHM_UNSUPPORTED"};
// Chunk store and tree builder.
inline constexpr ErrorCode ROOT_INVALID{"ROOT_INVALID"};
inline constexpr ErrorCode INPUT_INVALID{"INPUT_INVALID"};
inline constexpr ErrorCode OUTPUT_UNAVAILABLE{"OUTPUT_UNAVAILABLE"};
inline constexpr ErrorCode TREE_UNAVAILABLE{"TREE_UNAVAILABLE"};
inline constexpr ErrorCode LINK_OR_SPECIAL_FILE_REJECTED{"LINK_OR_SPECIAL_FILE_REJECTED"};
inline constexpr ErrorCode PATH_ESCAPE{"PATH_ESCAPE"};
inline constexpr ErrorCode PATH_ENCODING_INVALID{"PATH_ENCODING_INVALID"};
inline constexpr ErrorCode FILE_UNAVAILABLE{"FILE_UNAVAILABLE"};
inline constexpr ErrorCode CHUNK_READ_FAILED{"CHUNK_READ_FAILED"};
inline constexpr ErrorCode CHUNK_PATH_INVALID{"CHUNK_PATH_INVALID"};
inline constexpr ErrorCode CHUNK_CONTENT_ADDRESS_MISMATCH{"CHUNK_CONTENT_ADDRESS_MISMATCH"};
inline constexpr ErrorCode CHUNK_COMPRESS_FAILED{"CHUNK_COMPRESS_FAILED"};
inline constexpr ErrorCode CHUNK_WRITE_FAILED{"CHUNK_WRITE_FAILED"};
inline constexpr ErrorCode CHUNK_COMMIT_FAILED{"CHUNK_COMMIT_FAILED"};
inline constexpr ErrorCode CHUNK_CORRUPT{"CHUNK_CORRUPT"};
// Packager.
inline constexpr ErrorCode VERSION_REQUIRED{"VERSION_REQUIRED"};
inline constexpr ErrorCode CRITICAL_FLAG_INVALID{"CRITICAL_FLAG_INVALID"};
inline constexpr ErrorCode MANIFEST_SERIALIZE_FAILED{"MANIFEST_SERIALIZE_FAILED"};
inline constexpr ErrorCode SIGNING_KEY_REQUIRED{"SIGNING_KEY_REQUIRED"};
inline constexpr ErrorCode SIGNING_KEY_UNAVAILABLE{"SIGNING_KEY_UNAVAILABLE"};
inline constexpr ErrorCode SIGNING_KEY_INVALID{"SIGNING_KEY_INVALID"};
inline constexpr ErrorCode PQ_SIGNING_KEY_UNAVAILABLE{"PQ_SIGNING_KEY_UNAVAILABLE"};
inline constexpr ErrorCode PQ_SIGNING_KEY_INVALID{"PQ_SIGNING_KEY_INVALID"};
inline constexpr ErrorCode SIGNATURE_SERIALIZE_FAILED{"SIGNATURE_SERIALIZE_FAILED"};
inline constexpr ErrorCode OUTPUT_PATH_INVALID{"OUTPUT_PATH_INVALID"};
inline constexpr ErrorCode OUTPUT_COMMIT_FAILED{"OUTPUT_COMMIT_FAILED"};
inline constexpr ErrorCode SIGNATURE_WRITE_FAILED{"SIGNATURE_WRITE_FAILED"};
inline constexpr ErrorCode SIGNATURE_COMMIT_FAILED{"SIGNATURE_COMMIT_FAILED"};
// Stage.
inline constexpr ErrorCode VERSION_NOT_NEWER{"VERSION_NOT_NEWER"};
inline constexpr ErrorCode HTTPS_REQUIRED{"HTTPS_REQUIRED"};
inline constexpr ErrorCode CHUNK_BASE_URL_INVALID{"CHUNK_BASE_URL_INVALID"};
inline constexpr ErrorCode CACHE_PATH_INVALID{"CACHE_PATH_INVALID"};
inline constexpr ErrorCode STAGING_PATH_INVALID{"STAGING_PATH_INVALID"};
inline constexpr ErrorCode STAGING_CLEANUP_FAILED{"STAGING_CLEANUP_FAILED"};
inline constexpr ErrorCode STAGING_UNAVAILABLE{"STAGING_UNAVAILABLE"};
inline constexpr ErrorCode STAGING_WRITE_FAILED{"STAGING_WRITE_FAILED"};
inline constexpr ErrorCode CHUNK_SIZE_INVALID{"CHUNK_SIZE_INVALID"};
inline constexpr ErrorCode CHUNK_CACHE_INVALID{"CHUNK_CACHE_INVALID"};
inline constexpr ErrorCode CHUNK_DOWNLOAD_FAILED{"CHUNK_DOWNLOAD_FAILED"};
inline constexpr ErrorCode DOWNLOAD_PAYLOAD_LIMIT_EXCEEDED{"DOWNLOAD_PAYLOAD_LIMIT_EXCEEDED"};
inline constexpr ErrorCode CHUNK_CACHE_WRITE_FAILED{"CHUNK_CACHE_WRITE_FAILED"};
inline constexpr ErrorCode FILE_CONTENT_MISMATCH{"FILE_CONTENT_MISMATCH"};
inline constexpr ErrorCode TREE_HASH_MISMATCH{"TREE_HASH_MISMATCH"};
inline constexpr ErrorCode SEAL_SERIALIZE_FAILED{"SEAL_SERIALIZE_FAILED"};
inline constexpr ErrorCode SEAL_WRITE_FAILED{"SEAL_WRITE_FAILED"};
// Staged release verification.
inline constexpr ErrorCode SEAL_INVALID{"SEAL_INVALID"};
inline constexpr ErrorCode STAGED_FILE_MISSING{"STAGED_FILE_MISSING"};
inline constexpr ErrorCode STAGED_FILE_INVALID{"STAGED_FILE_INVALID"};
inline constexpr ErrorCode STAGING_TREE_INVALID{"STAGING_TREE_INVALID"};
// Apply staged release.
inline constexpr ErrorCode INSTALL_ROOT_INVALID{"INSTALL_ROOT_INVALID"};
inline constexpr ErrorCode STAGING_ROOT_INVALID{"STAGING_ROOT_INVALID"};
inline constexpr ErrorCode SAME_VOLUME_REQUIRED{"SAME_VOLUME_REQUIRED"};
inline constexpr ErrorCode EXECUTABLE_INVALID{"EXECUTABLE_INVALID"};
inline constexpr ErrorCode EXECUTABLE_OUTSIDE_INSTALL{"EXECUTABLE_OUTSIDE_INSTALL"};
inline constexpr ErrorCode PROCESS_STATUS_FAILED{"PROCESS_STATUS_FAILED"};
inline constexpr ErrorCode PROCESS_EXIT_TIMEOUT{"PROCESS_EXIT_TIMEOUT"};
inline constexpr ErrorCode STAGED_RELEASE_INVALID{"STAGED_RELEASE_INVALID"};
inline constexpr ErrorCode ROLLBACK_PATH_EXISTS{"ROLLBACK_PATH_EXISTS"};
inline constexpr ErrorCode HEALTH_TOKEN_UNAVAILABLE{"HEALTH_TOKEN_UNAVAILABLE"};
inline constexpr ErrorCode HEALTH_PATH_EXISTS{"HEALTH_PATH_EXISTS"};
inline constexpr ErrorCode HEALTH_PATH_UNAVAILABLE{"HEALTH_PATH_UNAVAILABLE"};
inline constexpr ErrorCode INSTALL_LOCKED{"INSTALL_LOCKED"};
inline constexpr ErrorCode INSTALL_SWAP_FAILED{"INSTALL_SWAP_FAILED"};
inline constexpr ErrorCode HEALTH_PROCESS_START_FAILED{"HEALTH_PROCESS_START_FAILED"};
inline constexpr ErrorCode HEALTH_PROCESS_EXITED{"HEALTH_PROCESS_EXITED"};
inline constexpr ErrorCode HEALTH_PROCESS_STATUS_FAILED{"HEALTH_PROCESS_STATUS_FAILED"};
inline constexpr ErrorCode HEALTH_TIMEOUT{"HEALTH_TIMEOUT"};
inline constexpr ErrorCode ROLLBACK_FAILED{"ROLLBACK_FAILED"};

// Holds every constant declared above, in the same order, for code that enumerates the codes. The
// static_assert pins the count at 84, so adding to or dropping from ALL also means changing that
// number.
inline constexpr std::array ALL = {
    USAGE, MANIFEST_UNAVAILABLE, SIGNATURE_UNAVAILABLE,
    MANIFEST_POLICY_INVALID, MANIFEST_PATH_INVALID, MANIFEST_SIZE_INVALID, MANIFEST_CHUNK_INVALID,
    PATH_INVALID, VERSION_INVALID,
    VERIFY_KEY_REQUIRED, VERIFY_KEY_INVALID, PQ_VERIFY_KEY_INVALID, PQ_VERIFY_KEY_REQUIRED,
    MANIFEST_INVALID, SIGNATURE_INVALID, SIGNATURE_ALGORITHM_UNSUPPORTED,
    ROOT_INVALID, INPUT_INVALID, OUTPUT_UNAVAILABLE, TREE_UNAVAILABLE, LINK_OR_SPECIAL_FILE_REJECTED,
    PATH_ESCAPE, PATH_ENCODING_INVALID, FILE_UNAVAILABLE, CHUNK_READ_FAILED, CHUNK_PATH_INVALID,
    CHUNK_CONTENT_ADDRESS_MISMATCH, CHUNK_COMPRESS_FAILED, CHUNK_WRITE_FAILED, CHUNK_COMMIT_FAILED,
    CHUNK_CORRUPT,
    VERSION_REQUIRED, CRITICAL_FLAG_INVALID, MANIFEST_SERIALIZE_FAILED, SIGNING_KEY_REQUIRED,
    SIGNING_KEY_UNAVAILABLE, SIGNING_KEY_INVALID, PQ_SIGNING_KEY_UNAVAILABLE, PQ_SIGNING_KEY_INVALID,
    SIGNATURE_SERIALIZE_FAILED, OUTPUT_PATH_INVALID, OUTPUT_COMMIT_FAILED, SIGNATURE_WRITE_FAILED,
    SIGNATURE_COMMIT_FAILED,
    VERSION_NOT_NEWER, HTTPS_REQUIRED, CHUNK_BASE_URL_INVALID, CACHE_PATH_INVALID,
    STAGING_PATH_INVALID, STAGING_CLEANUP_FAILED, STAGING_UNAVAILABLE, STAGING_WRITE_FAILED,
    CHUNK_SIZE_INVALID, CHUNK_CACHE_INVALID, CHUNK_DOWNLOAD_FAILED, DOWNLOAD_PAYLOAD_LIMIT_EXCEEDED,
    CHUNK_CACHE_WRITE_FAILED, FILE_CONTENT_MISMATCH, TREE_HASH_MISMATCH, SEAL_SERIALIZE_FAILED,
    SEAL_WRITE_FAILED,
    SEAL_INVALID, STAGED_FILE_MISSING, STAGED_FILE_INVALID, STAGING_TREE_INVALID,
    INSTALL_ROOT_INVALID, STAGING_ROOT_INVALID, SAME_VOLUME_REQUIRED, EXECUTABLE_INVALID,
    EXECUTABLE_OUTSIDE_INSTALL, PROCESS_STATUS_FAILED, PROCESS_EXIT_TIMEOUT, STAGED_RELEASE_INVALID,
    ROLLBACK_PATH_EXISTS, HEALTH_TOKEN_UNAVAILABLE, HEALTH_PATH_EXISTS, HEALTH_PATH_UNAVAILABLE,
    INSTALL_LOCKED, INSTALL_SWAP_FAILED, HEALTH_PROCESS_START_FAILED, HEALTH_PROCESS_EXITED,
    HEALTH_PROCESS_STATUS_FAILED, HEALTH_TIMEOUT, ROLLBACK_FAILED,
};
static_assert(ALL.size() == 84);
}  // namespace code

// Success, or one error code.
class [[nodiscard]] Status {
public:
    // A default-constructed Status is success, because the optional holds no code.
    constexpr Status() noexcept = default;   // success
    // Not explicit, so a function returning Status can return a code directly, as in return
    // code::USAGE;.
    constexpr Status(ErrorCode c) noexcept : code_(c) {}
    static constexpr Status success() noexcept { return Status(); }

    constexpr bool ok() const noexcept { return !code_.has_value(); }
    // Explicit, so a Status becomes bool only in conditions such as if (status), not in arithmetic
    // or comparisons.
    constexpr explicit operator bool() const noexcept { return ok(); }
    // Only on failure.
    constexpr ErrorCode error() const noexcept { return *code_; }

private:
    // Empty means success. error() dereferences it without a check, so calling error() on success
    // is undefined behaviour.
    std::optional<ErrorCode> code_;
};

// A value, or one error code.
template <class T>
class [[nodiscard]] Result {
    // Forbids T = ErrorCode. With it, the error constructor and the value constructors would
    // clash, and a code could be stored as either alternative.
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, ErrorCode>);

public:
    // The constructors are implicit both ways, so a function returning Result<T> can return either
    // a value or a code.
    Result(ErrorCode c) : v_(std::in_place_index<0>, c) {}
    Result(const T& value) : v_(std::in_place_index<1>, value) {}
    Result(T&& value) : v_(std::in_place_index<1>, std::move(value)) {}

    // Index 0 holds the error, index 1 the value.
    bool ok() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return ok(); }
    // On a successful result std::get throws std::bad_variant_access. Because error() is noexcept,
    // that throw ends the program through std::terminate, so check ok() first.
    ErrorCode error() const noexcept { return std::get<0>(v_); }
    // A failed result turned into a Status (success when ok).
    Status status() const noexcept { return ok() ? Status() : Status(error()); }

    // Throws std::bad_variant_access on a failed result. The * and -> operators go through
    // value(), so the same applies to them.
    T& value() & { return std::get<1>(v_); }
    const T& value() const& { return std::get<1>(v_); }
    // On an rvalue, as in std::move(r).value(), the value comes back as an rvalue so it can be
    // moved out.
    T&& value() && { return std::get<1>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<ErrorCode, T> v_;
};

}  // namespace orvik::updater
