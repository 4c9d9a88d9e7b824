#pragma once
// One answer of the installer API before it goes on the wire.
#include "common/Json.h"

#include <string>
#include <string_view>

namespace korvane::central {

struct ApiReply {
    int status = 200;
    Json body = Json::object();
    bool dropReply = false;  // committed, but the reply is lost on the way
};

// {ok: false, code, error} with the given status.
inline ApiReply Refuse(int status, std::string_view code, std::string_view error) {
    ApiReply reply;
    reply.status = status;
    reply.body = Json{{"ok", false}, {"code", std::string(code)}, {"error", std::string(error)}};
    return reply;
}

}  // namespace korvane::central
