// The local servers that tools/test-http-server starts for these tests
// (nginx and a server that misbehaves on purpose), as the tests see them:
// ports, document folder and access log.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kzapptest {

struct HttpServers {
    int nginx = 0;
    int odd = 0;
    std::string state;  // the servers' folder, as a Windows path
    std::string www() const { return state + "\\www\\"; }
    std::string accessLog() const { return state + "\\access.log"; }
    std::string nginxUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx) + "/" + path;
    }
    std::string oddUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(odd) + "/" + path;
    }
};

// Reads the servers' ports; false when the fixture did not start them.
inline bool LoadHttpServers(HttpServers* out, std::string* why) {
    const char* unixPath = std::getenv("KZ_TEST_HTTP_STATE");
    if (!unixPath || !*unixPath) {
        *why = "KZ_TEST_HTTP_STATE is not set (run the tests through ctest)";
        return false;
    }
    std::string state = std::string("Z:") + unixPath;
    for (char& c : state) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::ifstream in(state + "\\ports");
    std::string name;
    int port = 0;
    while (in >> name >> port) {
        if (name == "nginx") {
            out->nginx = port;
        } else if (name == "odd") {
            out->odd = port;
        }
    }
    out->state = state;
    if (!out->nginx || !out->odd) {
        *why = "no ports in " + state + "\\ports";
        return false;
    }
    return true;
}

// The access-log lines ("URI STATUS \"RANGE\" BYTES") whose URI is `uri`.
inline std::vector<std::string> AccessLines(const HttpServers& s, const std::string& uri) {
    std::vector<std::string> lines;
    std::ifstream in(s.accessLog());
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, uri.size() + 1, uri + " ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace kzapptest
