#pragma once
// A value or the reason there is none: the client's one way to report a failure inside itself.
// The outward shape towards the service's callers stays ApiResult.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tavrix {

struct Error {
    int code = 0;          // 0: no code beyond the message (errno where one applies)
    std::string message;   // as the user or the log reads it
};

// What a failing function returns; converts to any Expected<T>.
struct Unexpected {
    Error error;
};

inline Unexpected unexpected(Error error) { return Unexpected{std::move(error)}; }
inline Unexpected unexpected(std::string message, int code = 0)
{
    return Unexpected{Error{code, std::move(message)}};
}

template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(const T &value) : state_(std::in_place_index<0>, value) {}
    Expected(T &&value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T &value() &
    {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T &value() const &
    {
        assert(has_value());
        return std::get<0>(state_);
    }
    T &&value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    template <typename U>
    T value_or(U &&fallback) const &
    {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    const Error &error() const
    {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Unexpected failure) : failed_(true), error_(std::move(failure.error)) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    const Error &error() const
    {
        assert(!has_value());
        return error_;
    }

private:
    bool failed_ = false;
    Error error_;
};

} // namespace tavrix
