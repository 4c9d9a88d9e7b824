#pragma once
// Pieces for driving the setup window without a person: tasks that run on
// the calling thread, prompts that always agree, and a screenshot writer.
#include "window/uSetupSeams.h"

#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace korvane {

class TSetupForm;

class TInlineTasks : public TSetupTasks {
public:
    void Run(std::function<void()> work) override { work(); }
    void Sync(std::function<void()> apply) override { apply(); }
};

class TYesPrompts : public TSetupPrompts {
public:
    TAnswer Ask(const std::string&, bool, TAnswer) override { return TAnswer::Yes; }
    bool ClosePrograms(const std::string&) override { return true; }
    bool ApproveUpgrade(const std::string&, const std::string&, SecretText&, bool) override { return true; }
    SecretText DatabasePassword(const std::string&) override { return {}; }
    std::optional<std::string> ChooseRestore(const std::string&) override { return std::nullopt; }
    void OpenOnyx() override {}
    void CopyToClipboard(const std::string&) override {}
    void Terminate() override {}
};

// Writes PNG pictures of the form (or another widget) into one folder.
struct TScreenshotWriter {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> files;
    TSetupForm* form = nullptr;

    // Throws SetupError when the file cannot be written.
    void Shot(const std::string& name, QWidget* widget = nullptr);
};

}  // namespace korvane
