/*
 * Each ScopedEnv saves one variable's old value when it is built and restores or unsets it when
 * destroyed, so nested overrides of one name must end in reverse order. Slurp and Spit read and
 * write raw bytes. Fixture joins a name to the fixtures folder defined at build time.
 */
#pragma once
// Small helpers of the platform tests: environment overrides undone at scope
// end, fixture paths and whole-file reads.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace korvane::test {

class ScopedEnv {
public:
    // A nullopt value unsets the variable for the scope.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    // Copying is deleted, because two restorers of one variable would each undo it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

inline std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(KORVANE_TEST_FIXTURES) / name;
}

inline std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spit(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace korvane::test
