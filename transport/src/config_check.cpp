/*
 * Checks the two channel lists of a configuration before it is used, server list first, and
 * returns the first problem found as text.
 */
#include "config_check.hpp"

#include <array>

namespace transport {
namespace {

std::optional<std::string> check_list(const std::vector<ChannelConfig>& channels,
                                      const char* which) {
    // Indexed by channel id. Each list has its own flags, so both directions may use the same id.
    std::array<bool, 256> seen{};
    for (const ChannelConfig& channel : channels) {
        if (seen[channel.id]) {
            return std::string("channel ") + std::to_string(channel.id) + " listed twice in " +
                   which;
        }
        seen[channel.id] = true;
        // With no resend time, a sent piece would fall due again at once.
        if (channel.delivery != Delivery::Unreliable && channel.resend_time.count() <= 0) {
            return std::string("reliable channel ") + std::to_string(channel.id) + " in " + which +
                   " needs a resend time";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_config(const ConnectionConfig& config) {
    if (auto error = check_list(config.server_channels, "server_channels"))
        return error;
    return check_list(config.client_channels, "client_channels");
}

}  // namespace transport
