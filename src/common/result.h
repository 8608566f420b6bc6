// Value-or-error-text return type used by every operation of the core.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mx {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

// Holds either a T at index 0 or an Error at index 1. Calling value() on an error, or error() on a
// value, throws std::bad_variant_access from std::get.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // By value: `for (auto& x : f().value())` must not dangle.
    T value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        // Returns a copy of the value, or the fallback converted to T.
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> v_;
};

// The specialization for operations with no value: success is an empty optional, so a
// default-constructed Status is ok.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Precondition: !ok(), because e_ is empty on success.
    const std::string& error() const { return e_->message; }
    Error take_error() && { return std::move(*e_); }

  private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace mx

// The two levels make __LINE__ expand before pasting, which gives each line its own temporary
// name, such as mx_try_r_42.
#define MX_CONCAT_INNER(a, b) a##b
#define MX_CONCAT(a, b) MX_CONCAT_INNER(a, b)

// Propagate an error from a Result-returning expression; discard its value.
#define MX_TRY(expr)                                                     \
    do {                                                                 \
        auto&& mx_try_result_ = (expr);                                  \
        if (!mx_try_result_) return ::mx::Error{mx_try_result_.error()}; \
    } while (0)

// `MX_TRY_ASSIGN(auto x, f());` declares x with the value or returns the error.
#define MX_TRY_ASSIGN(lhs, expr) MX_TRY_ASSIGN_IMPL(MX_CONCAT(mx_try_r_, __LINE__), lhs, expr)
// Expands to plain statements with no block around them, so that `lhs` stays declared in the
// caller's scope. Two uses on the same line would collide on the temporary's name.
#define MX_TRY_ASSIGN_IMPL(tmp, lhs, expr)     \
    auto tmp = (expr);                         \
    if (!tmp) return ::mx::Error{tmp.error()}; \
    lhs = std::move(tmp).value()
