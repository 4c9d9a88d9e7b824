#pragma once
// The message an action fails with, "ok" when it does not fail: lets a
// table of cases compare outcomes as plain text.
#include <exception>
#include <functional>
#include <string>

namespace korvane::test {

inline std::string Failure(const std::function<void()>& action) {
    try {
        action();
        return "ok";
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace korvane::test
