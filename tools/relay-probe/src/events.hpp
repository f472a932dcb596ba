#pragma once

// What the probe prints: one JSON object per line for every event and received message.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "protocol/messages.hpp"
#include "protocol/video.hpp"

namespace relay_probe {

// Display names as the server announced them, to name senders and resolve script names.
class Roster {
  public:
    void apply(const protocol::ServerMessage& message);
    std::optional<std::uint64_t> find(const std::string& name) const;
    std::string name_of(std::uint64_t id) const;

  private:
    std::unordered_map<std::uint64_t, std::string> names_;
};

nlohmann::ordered_json describe(const protocol::ServerMessage& message, const Roster& roster);

// Media records as relayed by the server; none when the record is not valid.
std::optional<nlohmann::ordered_json> describe_voice(protocol::ByteView relayed,
                                                     const Roster& roster);
std::optional<nlohmann::ordered_json> describe_stream_sound(protocol::ByteView relayed,
                                                            const Roster& roster);
nlohmann::ordered_json describe_video_frame(const protocol::ReassembledFrame& frame,
                                            const Roster& roster);

}  // namespace relay_probe
