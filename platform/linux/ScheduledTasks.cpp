/*
 * Keeps scheduled tasks as JSON records in a folder, one record per task name, through a
 * RecordFolder. TaskToJson and TaskFromJson convert in both directions, and reading a bad record
 * ends in a SetupError. OpenScheduledTasks returns this record-backed implementation for any
 * folder; SystemScheduledTaskFolder gives the default one under program data.
 */
#include "platform/ScheduledTasks.h"

#include "common/Errors.h"
#include "platform/KnownFolders.h"
#include "platform/linux/RecordStore.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

Json TaskToJson(const ScheduledTask& t) {
    Json actions = Json::array();
    for (const auto& a : t.actions) actions.push_back({{"program", a.program}, {"arguments", a.arguments}});
    Json j = Json::object();
    j["name"] = t.name;
    j["actions"] = actions;
    j["trigger"] = t.trigger;
    j["account"] = t.account;
    j["enabled"] = t.enabled;
    return j;
}

// Any missing key or wrong type throws from at or get, and that throw becomes one SetupError, so a
// partly read task is never returned.
ScheduledTask TaskFromJson(const Json& j) {
    try {
        ScheduledTask t;
        t.name = j.at("name").get<std::string>();
        for (const auto& a : j.at("actions")) {
            t.actions.push_back({a.at("program").get<std::string>(), a.at("arguments").get<std::string>()});
        }
        t.trigger = j.at("trigger").get<std::string>();
        t.account = j.at("account").get<std::string>();
        t.enabled = j.at("enabled").get<bool>();
        return t;
    } catch (const std::exception&) {
        throw SetupError("Nieczytelny zapis zadania harmonogramu.");
    }
}

class RecordScheduledTasks : public ScheduledTasks {
public:
    explicit RecordScheduledTasks(fs::path folder) : records_(std::move(folder), "zadania harmonogramu") {}

    std::optional<ScheduledTask> Find(std::string_view name) override {
        const auto record = records_.Read(name);
        if (!record) return std::nullopt;
        return TaskFromJson(*record);
    }
    void Create(const ScheduledTask& task) override {
        // CreateNew refuses an existing name, so a task is never silently overwritten.
        if (!records_.CreateNew(task.name, TaskToJson(task))) {
            throw SetupError("Zadanie harmonogramu \"" + task.name + "\" już istnieje.");
        }
    }
    void Remove(std::string_view name) override { records_.Remove(name); }
    // Reads, changes and writes back the record; only the enabled flag differs afterwards.
    void SetEnabled(std::string_view name, bool enabled) override {
        auto task = Find(name);
        if (!task) throw SetupError("Brak zadania harmonogramu \"" + std::string(name) + "\".");
        task->enabled = enabled;
        records_.Replace(name, TaskToJson(*task));
    }
    std::vector<ScheduledTask> List() override {
        std::vector<ScheduledTask> tasks;
        // One unreadable record makes the whole listing throw.
        for (const auto& record : records_.All()) tasks.push_back(TaskFromJson(record));
        return tasks;
    }

private:
    RecordFolder records_;
};

}  // namespace

std::unique_ptr<ScheduledTasks> OpenScheduledTasks(const fs::path& folder) {
    return std::make_unique<RecordScheduledTasks>(folder);
}

fs::path SystemScheduledTaskFolder() { return GetKnownFolders().programData / "KorvaneSETUP" / "tasks"; }

}  // namespace korvane::platform
