// The unit file of a service: what systemd runs, how it restarts it, and
// the fixed start every service gets (environment, umask, limits, journal).
#include "platform/linux/ServiceManagerSystemdUnit.h"

#include "common/Errors.h"
#include "common/Regex.h"
#include "platform/linux/ServiceRecords.h"

#include <algorithm>

namespace korvane::platform {
namespace {

using service_records::Quoted;

// Values go on one line of the unit: a line break or control character
// would add a key of its own choosing.
void CheckOneLine(const ServiceConfig& config, std::string_view value) {
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control) {
        throw SetupError("Usługa " + Quoted(config.name) + " ma w konfiguracji znak sterujący.");
    }
}

// A word in double quotes as systemd reads it: C escapes for '\' and '"',
// "%%" for a percent sign (specifiers) and, where variables are expanded
// (arguments of a command line), "$$" for a dollar sign, so the program gets
// exactly the text.
std::string UnitWord(std::string_view text, bool variables) {
    std::string word = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%' || (variables && c == '$')) word += c;
        word += c;
    }
    return word + "\"";
}

// Free text (a description): only specifiers are special; a trailing
// backslash would join the next line.
std::string UnitText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string Milliseconds(unsigned ms) { return std::to_string(ms) + "ms"; }

}  // namespace

std::string SystemdUnitName(std::string_view serviceName) {
    std::string unit(serviceName);
    std::replace(unit.begin(), unit.end(), '$', '-');
    return unit + ".service";
}

bool IsSystemAccountName(std::string_view account) {
    static const Regex pattern("^[a-z_][a-z0-9_-]{0,30}\\z");
    return pattern.Matches(std::string(account));
}

std::string SystemdExecStartLine(const ServiceConfig& config) {
    std::string line = "ExecStart=";
    bool first = true;
    for (const auto& arg : SplitWindowsCommandLine(config.binaryPath)) {
        CheckOneLine(config, arg);
        if (!first) line += ' ';
        // Variables are expanded in the arguments only, never in the program's path.
        line += UnitWord(arg, !first);
        first = false;
    }
    return line;
}

std::string SystemdUnitText(const ServiceConfig& config) {
    CheckOneLine(config, config.displayName);
    std::string deps;
    for (const auto& dependency : config.dependencies) deps += (deps.empty() ? "" : " ") + SystemdUnitName(dependency);

    std::string unit = "# KorvaneSETUP: usługa " + Quoted(config.name) +
                       ". Plik zapisuje instalator; zmiany ręczne zastąpi przy następnej zmianie usługi.\n"
                       "[Unit]\n"
                       "Description=" + UnitText(config.displayName.empty() ? config.name : config.displayName) + "\n";
    if (!deps.empty()) unit += "Requires=" + deps + "\nAfter=" + deps + "\n";
    // The restarts never give up, as the last delay of the failure actions repeats.
    unit += "StartLimitIntervalSec=0\n\n[Service]\nType=exec\n" + SystemdExecStartLine(config) + "\n";
    for (const auto& [key, value] : config.environment) {
        CheckOneLine(config, key);
        CheckOneLine(config, value);
        unit += "Environment=" + UnitWord(key + "=" + value, false) + "\n";
    }
    if (config.account != "LocalSystem") unit += "User=" + config.account + "\nGroup=" + config.account + "\n";
    // A fixed start, whatever the process that installed or started it had.
    unit += "WorkingDirectory=/\n"
            "UMask=0022\n"
            "LimitCORE=0\n"
            "LimitFSIZE=infinity\n"
            "LimitNOFILE=1024:524288\n"
            "StandardInput=null\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            // The service program ends what it started itself.
            "KillMode=mixed\n";

    const ServiceRestartPolicy policy = ServiceRestartPolicy::Of(config);
    if (policy.Restarts()) {
        const bool nonCrash = config.failureActions && config.failureActions->onNonCrashFailures;
        unsigned first = 0;
        if (config.failureActions && !config.failureActions->restartDelaysMs.empty()) {
            first = config.failureActions->restartDelaysMs.front();
        } else if (config.failureRestartMs) {
            first = *config.failureRestartMs;
        }
        unit += std::string("Restart=") + (nonCrash ? "on-failure" : "on-abnormal") + "\n";
        // Any end by a signal that was not our stop is a crash.
        unit += "RestartForceExitStatus=SIGHUP SIGINT SIGTERM SIGPIPE\n";
        unit += "RestartSec=" + Milliseconds(first) + "\n";
    } else {
        unit += "Restart=no\n";
    }
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

}  // namespace korvane::platform
