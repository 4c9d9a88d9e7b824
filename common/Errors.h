#pragma once
// Every failure carries the complete message shown to the person.
#include "common/Json.h"

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// The engine error: a Polish message plus a data map (setup_retry, api_code,
// KorvaneHttpStatus, vps_compatibility, setup_update_available, update_stage).
class SetupError : public std::runtime_error {
public:
    explicit SetupError(const std::string& message,
                        std::source_location where = std::source_location::current());

    SetupError& With(std::string_view key, Json value);
    const Json& Data() const { return data_; }  // always an object
    Json& Data() { return data_; }
    const std::source_location& Where() const { return where_; }
    // The kind name written to logs ("SetupError", "ESetupWorkerNotStarted", ...).
    virtual const char* Kind() const noexcept { return "SetupError"; }

private:
    Json data_ = Json::object();
    std::source_location where_;
};

// Base of every other error kind. `throw E(...).With(...)` throws a copy of
// the type With returns, so With must return the derived type, or the throw
// slices the error down to SetupError and its Kind is lost:
//   class ESalResponse : public SetupErrorKind<ESalResponse> {
//   public:
//       using SetupErrorKind::SetupErrorKind;
//       const char* Kind() const noexcept override { return "ESalResponse"; }
//   };
template <class Derived>
class SetupErrorKind : public SetupError {
public:
    using SetupError::SetupError;
    Derived& With(std::string_view key, Json value) {
        SetupError::With(key, std::move(value));
        return static_cast<Derived&>(*this);
    }
};

// The worker process never started: no school code was used.
class ESetupWorkerNotStarted : public SetupErrorKind<ESetupWorkerNotStarted> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESetupWorkerNotStarted"; }
};

// The native preflight failed.
class ESetupNativeRuntimeError : public SetupErrorKind<ESetupNativeRuntimeError> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESetupNativeRuntimeError"; }
};

// A newer installer must be used before anything else.
class ESetupUpdateAvailable : public SetupErrorKind<ESetupUpdateAvailable> {
public:
    using SetupErrorKind::SetupErrorKind;
    const char* Kind() const noexcept override { return "ESetupUpdateAvailable"; }
};

// "Kind: message" for any exception, for logs.
std::string DescribeError(const std::exception& error);

}  // namespace korvane
