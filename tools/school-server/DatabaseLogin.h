#pragma once
// The school server's own look at its database: it logs in on the loopback
// port with the account and password of KorvaneSRV.ini (the server's native
// password method) and runs one query, as the real program does before it
// reports itself ready.
#include <chrono>
#include <string>
#include <string_view>

namespace korvane::srv {

struct DatabaseLogin {
    int port = 0;
    std::string user;
    std::string password;
    std::string database;
};

// The first column of the first row ("" when the answer has no rows).
// Throws SetupError: no answer on the port, the server's refusal with its
// error number and text, or a reply this client does not understand.
std::string QueryDatabase(const DatabaseLogin& login, std::string_view sql,
                          std::chrono::milliseconds stepWait = std::chrono::milliseconds(3000));

}  // namespace korvane::srv
