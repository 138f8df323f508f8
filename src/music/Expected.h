#pragma once
// The house shape for a result that can fail: a value, or an error that names the cause.
// Shaped like std::expected (has_value, value, error, operator*, operator->, Unexpected for
// the error side), which Debian 12's clang-tidy cannot parse yet; swapping it in later
// changes no caller.

#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <typename T, typename E>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: as std
    Expected(Unexpected<E> error)                                            // NOLINT: as std
        : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // As std::expected's operator*: only for a result that holds a value.
    T& value() & { return *std::get_if<0>(&state_); }
    const T& value() const& { return *std::get_if<0>(&state_); }
    T&& value() && { return std::move(*std::get_if<0>(&state_)); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const E& error() const& { return *std::get_if<1>(&state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace kestrune
