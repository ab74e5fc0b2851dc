// Success or one error, and a value or one error: the result types every
// layer returns. E is the layer's error: a program's ErrorCode, the
// platform's SysError. Failures are forwarded with ORVIK_RETURN_IF_ERROR and
// ORVIK_ASSIGN_OR_RETURN rather than by hand.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvik {

// One failure cause of a program: an ASCII UPPER_SNAKE word. Only the
// constants of a program's code list are constructed, so a code never
// carries free text.
struct ErrorCode {
    std::string_view text;
    constexpr bool operator==(const ErrorCode& other) const noexcept { return text == other.text; }
};

// A failure spelled out, for where a bare E would also convert to the value.
template <class E>
struct Failure {
    E error;
};
template <class E>
constexpr Failure<E> fail(E error) noexcept {
    return Failure<E>{error};
}

template <class E>
class [[nodiscard]] Status {
public:
    using error_type = E;

    constexpr Status() noexcept = default;  // success
    constexpr Status(E error) noexcept : error_(error) {}
    constexpr Status(Failure<E> failure) noexcept : error_(failure.error) {}
    static constexpr Status success() noexcept { return Status(); }

    constexpr bool ok() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return ok(); }
    // Only on failure.
    constexpr E error() const noexcept { return *error_; }
    constexpr Status status() const noexcept { return *this; }

private:
    std::optional<E> error_;
};

template <class T, class E>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, E>, "a value must not be its own error");
    template <class U>
    static constexpr bool is_value_source =
        std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
        !std::is_same_v<std::remove_cvref_t<U>, Failure<E>> &&
        !std::is_same_v<std::remove_cvref_t<U>, Result>;

public:
    using value_type = T;
    using error_type = E;

    Result(E error) noexcept : v_(std::in_place_index<0>, error) {}
    Result(Failure<E> failure) noexcept : v_(std::in_place_index<0>, failure.error) {}
    template <class U = T, std::enable_if_t<is_value_source<U>, int> = 0>
    Result(U&& value) : v_(std::in_place_index<1>, std::forward<U>(value)) {}

    bool ok() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return ok(); }
    // Only on failure.
    E error() const noexcept { return std::get<0>(v_); }
    // Success when ok, else the error.
    Status<E> status() const noexcept { return ok() ? Status<E>() : Status<E>(error()); }

    // Only on success.
    T& value() & { return std::get<1>(v_); }
    const T& value() const& { return std::get<1>(v_); }
    T&& value() && { return std::get<1>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<E, T> v_;
};

}  // namespace orvik

#define ORVIK_RESULT_CONCAT_INNER(a, b) a##b
#define ORVIK_RESULT_CONCAT(a, b) ORVIK_RESULT_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result from the enclosing function,
// whose own Status or Result has the same error type.
#define ORVIK_RETURN_IF_ERROR(expr)                                   \
    do {                                                              \
        if (auto&& orvik_forwarded_ = (expr); !orvik_forwarded_.ok()) \
            return ::orvik::fail(orvik_forwarded_.error());           \
    } while (false)

// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define ORVIK_ASSIGN_OR_RETURN(lhs, expr) \
    ORVIK_ASSIGN_OR_RETURN_IMPL(ORVIK_RESULT_CONCAT(orvik_result_, __LINE__), lhs, expr)
#define ORVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
    auto tmp = (expr);                                \
    if (!tmp.ok()) return ::orvik::fail(tmp.error()); \
    lhs = std::move(tmp).value()
