/*
 * Parses, prints and hands out test faults. kKinds maps each FaultKind to its JSON name in both
 * directions. A FaultBoard holds rules in insertion order under one mutex. Take gives the first
 * rule whose target matches and whose match pattern fits the key, and uses up one hit of a
 * positive count. AlterEcho applies the wrong-echo fault to a reply body.
 */
#include "tools/central/Faults.h"

#include "common/Errors.h"

#include <array>
#include <utility>

namespace korvane::central {

namespace {

// Names must stay unique: FaultFromJson keeps the last name that matches and FaultToJson the last
// kind that matches.
constexpr std::array<std::pair<FaultKind, std::string_view>, 8> kKinds{{
    {FaultKind::Status, "status"},
    {FaultKind::ExtraByte, "extra_byte"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::LoseReply, "lose_reply"},
    {FaultKind::WrongEcho, "wrong_echo"},
    {FaultKind::Cut, "cut"},
    {FaultKind::Changed, "changed"},
    {FaultKind::IgnoreRange, "ignore_range"},
}};

bool Matches(std::string_view pattern, std::string_view key) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') {
        return key.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    }
    return pattern == key;
}

}  // namespace

// Missing members fall back to defaults: match "*", kind "status", member "nonce". status, count
// and at are taken only when they are integers; otherwise the defaults 503, -1 and -1 remain.
Fault FaultFromJson(const Json& rule) {
    if (!rule.is_object()) throw SetupError("Usterka musi być obiektem JSON.");
    Fault fault;
    fault.target = JsonString(rule, "target");
    fault.match = JsonString(rule, "match", "*");
    if (fault.target.empty()) throw SetupError("Usterka wymaga pola target.");
    const auto kind = JsonString(rule, "kind", "status");
    bool known = false;
    for (const auto& [value, name] : kKinds) {
        if (name == kind) {
            fault.kind = value;
            known = true;
        }
    }
    if (!known) throw SetupError("Nieznany rodzaj usterki: " + kind);
    if (rule.contains("status") && rule["status"].is_number_integer()) fault.status = rule["status"].get<int>();
    if (rule.contains("count") && rule["count"].is_number_integer()) fault.count = rule["count"].get<int>();
    if (rule.contains("at") && rule["at"].is_number_integer()) fault.at = rule["at"].get<std::int64_t>();
    // A cut without an offset has no place to stop, so it is refused. For Changed, a missing at
    // only means no cut.
    if (fault.kind == FaultKind::Cut && fault.at < 0) throw SetupError("Usterka cut wymaga pola at (bajt pliku).");
    fault.code = JsonString(rule, "code");
    fault.error = JsonString(rule, "error");
    fault.retryAfter = JsonString(rule, "retry_after");
    fault.member = JsonString(rule, "member", "nonce");
    return fault;
}

Json FaultToJson(const Fault& fault) {
    std::string kind;
    for (const auto& [value, name] : kKinds) {
        if (value == fault.kind) kind = name;
    }
    return Json{{"target", fault.target}, {"match", fault.match}, {"kind", kind}, {"status", fault.status},
                {"code", fault.code}, {"error", fault.error}, {"retry_after", fault.retryAfter},
                {"member", fault.member}, {"count", fault.count}, {"at", fault.at}};
}

// Examples: "ab0" becomes "ab1", "ab7" becomes "ab0", "" becomes "x", 41 becomes 42. Any other
// type, a float or bool included, becomes null.
void AlterEcho(Json& body, const std::string& member) {
    if (!body.contains(member)) return;
    auto& value = body[member];
    if (value.is_string()) {
        auto text = value.get<std::string>();
        text = text.empty() ? "x" : text.substr(0, text.size() - 1) + (text.back() == '0' ? "1" : "0");
        value = text;
    } else if (value.is_number_integer()) {
        value = value.get<std::int64_t>() + 1;
    } else {
        value = nullptr;
    }
}

void FaultBoard::Add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultBoard::Clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Returns a copy taken before the decrement. A count of 3 serves three requests and the rule is
// then erased. A count of zero or below is never decremented, so such a rule lasts until Clear.
std::optional<Fault> FaultBoard::Take(std::string_view target, std::string_view key) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->target != target || !Matches(it->match, key)) continue;
        Fault taken = *it;
        if (it->count > 0 && --it->count == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Serialises under the lock, so the list is a consistent snapshot even while Take runs on other
// threads.
Json FaultBoard::List() const {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& fault : faults_) list.push_back(FaultToJson(fault));
    return list;
}

}  // namespace korvane::central
