// The two ends of the namespace tunnel test as one small program, run with
// `ip netns exec`:
//   tunnel_netns_helper serve ADDRESS PORT echo|wrong REQUEST_LOG
//   tunnel_netns_helper probe [INI]
#include "common/Json.h"
#include "net/uSrvTunnel.h"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Every request's target is appended to requestLog before the answer is built, so the test can
// count requests by reading the file. In "echo" mode the reply carries the request's own nonce
// parameter. In any other mode, such as "wrong", it carries a fixed nonce that a fresh probe nonce
// is not expected to equal.
int Serve(const std::string& address, int port, const std::string& mode, const std::string& requestLog) {
    httplib::Server server;
    server.Get("/tunnel/health", [&](const httplib::Request& request, httplib::Response& response) {
        std::ofstream(requestLog, std::ios::app) << request.target << "\n";
        std::string nonce = mode == "echo" ? request.get_param_value("nonce") : "ffffffffffffffffffffffffffffffff";
        response.set_content(R"({"ok":true,"service":"korvane-wg-health-v1","nonce":")" + nonce + R"("})",
                             "application/json");
    });
    // "ready" is printed only after the bind has succeeded, so a parent waiting for that line can
    // connect at once. A failed bind prints "bind-failed" and exits 1.
    if (!server.bind_to_port(address.c_str(), port)) {
        std::cout << "bind-failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}

int Probe(const std::string& ini) {
    korvane::net::TunnelProbeOptions options;
    // An empty INI argument becomes a path that does not exist, so the probe runs without a
    // profile.
    options.iniPath = ini.empty() ? "/nonexistent/KorvaneSRV.ini" : ini;
    std::uint32_t elapsed = 0;
    std::string error;
    bool ok = korvane::net::ProbeTunnel(elapsed, error, options);
    std::cout << korvane::WriteJson({{"ok", ok}, {"error", error}, {"elapsed", elapsed}}) << std::endl;
    // Exits 0 whatever the probe's result, because the outcome is carried only by the JSON line.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // std::stoi throws on a non-numeric PORT.
    if (mode == "serve" && argc == 6) return Serve(argv[2], std::stoi(argv[3]), argv[4], argv[5]);
    if (mode == "probe") return Probe(argc > 2 ? argv[2] : "");
    std::cerr << "usage: serve ADDRESS PORT echo|wrong LOG | probe [INI]\n";
    return 2;
}
