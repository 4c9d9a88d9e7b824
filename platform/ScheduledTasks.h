#pragma once
// Scheduled tasks in place of the Task Scheduler: a record store that only
// its owner (root) may enter, one record per task name with its actions,
// trigger and whether it is enabled. Nothing runs the tasks on Linux; the
// records let the engine check a task before it removes or disables it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

struct ScheduledTaskAction {
    std::string program;    // the full path as registered
    std::string arguments;  // one Windows-style argument text
};

struct ScheduledTask {
    std::string name;
    std::vector<ScheduledTaskAction> actions;
    std::string trigger = "AtStartup";
    std::string account = "LocalSystem";
    bool enabled = true;
};

class ScheduledTasks {
public:
    virtual ~ScheduledTasks() = default;
    virtual std::optional<ScheduledTask> Find(std::string_view name) = 0;
    // A task of the same name is refused.
    virtual void Create(const ScheduledTask& task) = 0;
    // A missing task is fine.
    virtual void Remove(std::string_view name) = 0;
    // Throws SetupError when the task does not exist.
    virtual void SetEnabled(std::string_view name, bool enabled) = 0;
    virtual std::vector<ScheduledTask> List() = 0;
};

// The records lie in folder (private to its owner; a link is refused).
std::unique_ptr<ScheduledTasks> OpenScheduledTasks(const std::filesystem::path& folder);
// ProgramData/KorvaneSETUP/tasks.
std::filesystem::path SystemScheduledTaskFolder();

}  // namespace korvane::platform
