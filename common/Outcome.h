#pragma once
// The result of a call that crosses a boundary (a worker run, an installer API
// answer, the access resolution): either the value, or the failure with the
// sentence shown to the person and the facts a caller decides on.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

struct Failure {
    std::string message;                // complete, as shown to the person
    std::string retryState = "unknown";  // "not_started", "accepted", ... ("unknown" when none was given)
    std::string apiCode;                 // the installer API code, may be empty
};

template <class T>
class Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value is an outcome
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

    bool Ok() const { return state_.index() == 0; }
    const T& Value() const {
        assert(Ok());
        return std::get<0>(state_);
    }
    T& Value() {
        assert(Ok());
        return std::get<0>(state_);
    }
    const Failure& Error() const {
        assert(!Ok());
        return std::get<1>(state_);
    }
    Failure& Error() {
        assert(!Ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Failure> state_;
};

}  // namespace korvane
