#pragma once

#include <string>

namespace server {

// The server's own failure messages are shown in double quotes after "Error: ".
inline std::string quoted(const std::string& message) {
    return "\"" + message + "\"";
}

}  // namespace server
