#pragma once
// The relay to a school server: the platform reaches the server's LAN
// endpoint over HTTPS, trusting exactly the key of the certificate the school
// registered, and hands its answer back unchanged.
#include <string>
#include <string_view>

namespace korvane::central {

struct RelayAnswer {
    bool reached = false;
    int status = 0;
    std::string contentType;
    std::string body;
    std::string error;  // when not reached
};

// url is the school server's full URL; certificateBase64 its registered DER.
RelayAnswer RelayRequest(std::string_view method, const std::string& url, std::string_view certificateBase64,
                         const std::string& body, const std::string& contentType);

}  // namespace korvane::central
