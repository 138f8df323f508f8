#pragma once
// The house shape for a result that can fail: a value, or an error that names the failing
// thing. One template for the module, the simulated host and the tools: this room is
// vocabulary only (the standard library, nothing of the module), so the simulated host,
// which stands in for the game and must not hold module code, includes it too.
//
// The error side is a type parameter. By default it is `Error` below: the cause in words
// and the thing it concerns (a path, a library, a signature's name), for a caller that
// only reports it. A room whose callers branch on why it failed gives its own small struct
// instead, one that names the thing and carries a reason code (the decode path's
// DecodeError). Either way a failure comes back as one Expected, never as a 0, a null, a
// false or an empty value the caller must know to test. Plain values stay only on hot paths
// (the pattern search's inner loops, the per-frame reads of the host's scene) and where the
// value is another party's (a hook slot the kit reads, the mixer's "leave the volume"),
// each said so where it is.
//
// Shaped like std::expected (has_value, value, error, operator*, operator->, Unexpected for
// the error side), which Debian 12's clang-tidy cannot parse yet; swapping it in later
// changes no caller. No member throws: value() on a failed result is a fault of the caller,
// as operator* is for std::expected.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

struct Error {
    std::string cause;  // what went wrong, as a message can say it
    std::string place;  // the thing it concerns: a path, a folder, a library, a name
    int line = 0;       // the line within `place` when that is a text file; 0: none
};

template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <typename T, typename E = Error>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: as std
    Expected(Unexpected<E> error)                                            // NOLINT: as std
        : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // As std::expected's operator*: only for a result that holds a value (no check, and so
    // nothing thrown).
    const T& value() const& { return *std::get_if<0>(&state_); }
    T& value() & { return *std::get_if<0>(&state_); }
    T&& value() && { return std::move(*std::get_if<0>(&state_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    // The value, or `otherwise` for a result that holds an error.
    T value_or(T otherwise) const& { return has_value() ? value() : otherwise; }

    // Only for a result that holds an error.
    const E& error() const& { return *std::get_if<1>(&state_); }

    // As std::expected's: equal to a value only when it holds that value. (Two results are
    // not compared.)
    template <typename U, typename = std::enable_if_t<!std::is_same_v<U, Expected>>>
    friend bool operator==(const Expected& result, const U& value) {
        return result.has_value() && result.value() == value;
    }

private:
    std::variant<T, E> state_;
};

// A result with nothing to hand back but success.
template <typename E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> error) : error_(std::move(error).error()), failed_(true) {}  // NOLINT

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const& { return error_; }

private:
    E error_;
    bool failed_ = false;
};

// The failure side of an Expected<T> with the house Error.
inline Unexpected<Error> Failed(std::string cause, std::string place = {}, int line = 0) {
    return Unexpected<Error>(Error{std::move(cause), std::move(place), line});
}

}  // namespace kestrune
