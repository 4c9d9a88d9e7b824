// The school server's fleet answer (inventory, update state) as the tablets
// window applies it after a connect, and the numbers and server id read from
// such answers.
//
// Oracle: only SetupError refuses; the rows have unique keys, a registered
// row is a device of the answer in the selected network and an observed row
// a free number 1-99; selecting every row and revoking sends only the id of
// a device the answer lists as not revoked; reserved numbers are 1-99; a
// picked server id is the id of a server of the answer.
// korvane-fuzz-libs: korvane_onyx korvane_backend
#include "backend/uSetupServerId.h"
#include "common/Errors.h"
#include "common/Json.h"
#include "onyx/uOnyxFleet.h"
#include "onyx/uSetupOnyxModel.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvane::Json;
using namespace korvane::onyx;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_fleet_answer: %s\n", what);
        std::abort();
    }
}

class Host : public TOnyxHost {
public:
    void StartRequest(FleetRequest request) override { requests.push_back(std::move(request)); }
    void StartTransfer(std::string, std::string) override {}
    bool Confirm(const std::string&) override { return true; }
    std::optional<std::string> AskKioskPin() override { return std::nullopt; }
    void CloseWindow() override {}
    std::uint64_t Ticks() override { return 1'000'000; }
    std::vector<FleetRequest> requests;
};

const Json& Array(const Json& object, const char* name) {
    static const Json empty = Json::array();
    const auto found = object.find(name);
    return found != object.end() && found->is_array() ? *found : empty;
}

// A device's id as the school server may send it: text, or a whole number
// the window shows as its digits.
std::string DeviceId(const Json& device) {
    const auto id = device.find("id");
    if (id == device.end()) return {};
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    return id->is_string() ? id->get<std::string>() : std::string();
}

// Answers the request the model started last with the answer.
void Answer(TOnyxSetupModel& model, Host& host, const Json& answer) {
    Require(!host.requests.empty(), "no request to answer");
    FleetOutcome outcome;
    outcome.answer = answer;
    outcome.token = korvane::SecretText::Copy("token-of-the-session");
    outcome.base = "https://192.168.10.5:8788";
    model.RequestDone(std::move(outcome));
}

void CheckRows(const TOnyxSetupModel& model, const Json& fleet) {
    std::set<std::string> keys;
    for (const TOnyxRow& row : model.View().Rows) {
        Require(keys.insert(row.key).second, "two rows with one key");
        if (!row.id.empty()) {
            Require(row.key == row.id, "a registered row keyed by another text");
            bool listed = false;
            for (const Json& device : Array(fleet, "devices")) {
                listed = listed || (device.is_object() && DeviceId(device) == row.id &&
                                    korvane::JsonString(device, "wifi_ssid") == model.SelectedSsid());
            }
            Require(listed, "a row that is no device of the network");
        } else if (row.key.starts_with("observed:")) {
            const std::string number = row.caption.substr(row.caption.find('-') + 1);
            Require(row.caption.starts_with("ONYX-") && number.size() == 2 && number != "00" &&
                        number.find_first_not_of("0123456789") == std::string::npos,
                    "an observed row without a number 1-99");
        }
    }
}

// Whether an answer's id (a number or a decimal text) names this id.
bool NamesId(const Json& id, std::int64_t server) {
    if (id.is_number_integer()) return id.get<std::int64_t>() == server;
    if (id.is_number_float()) return id.get<double>() == static_cast<double>(server);
    if (!id.is_string()) return false;
    const std::string& text = id.get_ref<const std::string&>();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value == server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<Json> parsed = korvane::TryParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;  // the fleet client refuses anything but an object
    const Json& answer = *parsed;

    for (int number : ReservedNumbers(answer)) Require(number >= 1 && number <= 99, "a reserved number out of 1-99");
    if (const std::int64_t server = korvane::SchoolServerId(answer); server != 0) {
        bool listed = false;
        for (const Json& entry : Array(answer, "servers")) {
            listed = listed || (entry.is_object() && entry.contains("id") && NamesId(entry["id"], server));
        }
        Require(server > 0 && listed, "a picked server the answer does not list");
    }

    Host host;
    TOnyxSetupModel model(host);
    model.ConfigureSchool(7, "123456", "Szkoła Podstawowa", "operator", "haslo-operatora", "0.9.8");
    model.Request("connect", "");
    Require(model.Busy(), "the connect did not start");
    // The connect with the inventory, then what it starts (the update state).
    for (int answered = 0; answered < 4 && model.Busy(); ++answered) Answer(model, host, answer);
    Require(!model.Busy(), "still busy after every answer");
    CheckRows(model, model.Fleet());

    const std::size_t before = host.requests.size();
    model.SelectAllClick(true);
    model.RevokeDeviceClick();
    if (host.requests.size() > before) {
        const FleetRequest& revoke = host.requests.back();
        Require(revoke.action == "revoke", "selecting and revoking sent another action");
        const std::optional<Json> body = korvane::TryParseJson(revoke.payload);
        Require(body && body->is_object(), "a revoke without a body");
        const std::string id = korvane::JsonString(*body, "id");
        bool active = false;
        for (const Json& device : Array(model.Fleet(), "devices")) {
            active = active || (device.is_object() && DeviceId(device) == id &&
                                !korvane::JsonIsTrue(device, "revoked"));
        }
        Require(!id.empty() && active, "revoking a tablet that is no active device");
    }
    return 0;
}
