#pragma once

// The probe's session: connect, run the script, print everything that arrives.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "events.hpp"
#include "input.hpp"
#include "platform/result.hpp"
#include "protocol/video.hpp"
#include "script.hpp"
#include "transport/client.hpp"

namespace relay_probe {

struct Options {
    std::string server;  // HOST:PORT
    std::string name;
    std::optional<std::string> token_url;
    std::optional<std::string> password;
    std::optional<double> seconds;
    std::optional<std::uint64_t> id;  // open mode only; drawn at random when absent
    std::chrono::milliseconds connect_timeout{5000};
};

// Exit statuses of a run.
inline constexpr int kCleanRun = 0;
inline constexpr int kCouldNotConnect = 1;
inline constexpr int kConnectionLost = 3;

platform::Result<std::unique_ptr<transport::Client>> open_client(const Options& options);

class Probe {
  public:
    Probe(Options options, std::unique_ptr<transport::Client> client, std::ostream& out);

    int run(LineReader& input);

  private:
    using Clock = std::chrono::steady_clock;

    void receive_all();
    void receive_control(const transport::Bytes& bytes);
    // Runs script lines until one has to wait (media pacing, wait, no line yet).
    void step_script(LineReader& input, Clock::time_point now);
    void execute(const Command& command, Clock::time_point now);
    void send_due_media(Clock::time_point now);
    void send_control(const protocol::ClientMessage& message);
    void send_video_frame(std::size_t size, bool keyframe);
    std::optional<std::uint64_t> user_named(const std::string& name) const;
    void print(const nlohmann::ordered_json& event);

    Options options_;
    std::unique_ptr<transport::Client> client_;
    std::ostream& out_;
    Roster roster_;
    protocol::Reassembler reassembler_;

    bool welcomed_ = false;
    bool quit_ = false;
    std::optional<Clock::time_point> waiting_until_;

    // Media being sent at a steady pace.
    enum class Pacing { None, Voice, StreamSound };
    Pacing pacing_ = Pacing::None;
    std::uint64_t remaining_ = 0;
    std::size_t voice_bytes_ = 0;
    Clock::time_point next_send_{};

    std::uint32_t voice_sequence_ = 0;
    std::uint32_t sound_sequence_ = 0;
    std::uint32_t frame_sequence_ = 0;
    std::uint16_t share_width_ = 1280;
    std::uint16_t share_height_ = 720;
};

}  // namespace relay_probe
