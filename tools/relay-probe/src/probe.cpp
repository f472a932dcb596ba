/*
 * Opens the transport and drives the session in a single-threaded loop: advance the client,
 * receive, run due script commands, send, sleep briefly. Incoming control messages update the
 * roster, which names the senders of later events and resolves the names used in script commands.
 * The script starts only after the server's welcome has filled that roster. A command that takes
 * time leaves its state in members such as pacing_ and waiting_until_, and each pass of the loop
 * picks it up again, so networking goes on meanwhile.
 */
#include "probe.hpp"

#include <sodium.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "payload.hpp"
#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/user_data.hpp"
#include "token.hpp"
#include "transport/socket.hpp"

namespace relay_probe {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kVoiceInterval{10};
constexpr milliseconds kStreamSoundInterval{20};
constexpr milliseconds kLoopPause{1};
// Applies only without --seconds: the time left for late replies once the script is done.
constexpr std::chrono::seconds kLinger{1};
// 4 << 20 is 4,194,304 bytes, requested for both directions.
constexpr int kSocketBufferBytes = 4 << 20;

// Wall-clock seconds, used only for setting up the connection. The session loop measures with the
// steady clock, so a change of system time does not disturb its timeouts or pacing.
std::chrono::duration<double> since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
}

std::uint64_t random_client_id() {
    std::uint64_t id = 0;
    randombytes_buf(&id, sizeof id);
    // Zero is mapped to 1, which keeps random ids within the range that --id accepts.
    return id == 0 ? 1 : id;
}

}  // namespace

// Failures come back as a Result and main prints them. Secure mode passes the name to the token
// request and ignores options.id; open mode puts the name into the user data and picks the id
// itself.
platform::Result<std::unique_ptr<transport::Client>> open_client(const Options& options) {
    // Must come before the random id and the SHA-256 hashing, which use the same library. It
    // returns 1 when already initialised, so only negative values are failures.
    if (sodium_init() < 0) {
        return platform::fail("libsodium could not be initialised");
    }
    auto server = transport::Address::parse(options.server);
    if (!server) {
        return platform::fail("bad --server address \"" + options.server +
                              "\": " + server.error().message);
    }
    // The local socket has to match the server's address family. Port 0 lets the system choose a
    // free port.
    auto local = transport::Address::parse(server->is_ipv6() ? "[::]:0" : "0.0.0.0:0");
    if (!local) {
        return local.error();
    }
    auto socket = transport::UdpSocket::bind(*local);
    if (!socket) {
        return socket.error();
    }
    // A keyframe arrives as one burst of chunks; the default buffer drops part of a large one.
    (void)socket->set_buffer_sizes(kSocketBufferBytes, kSocketBufferBytes);
    const auto config = protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK);
    if (options.token_url) {
        auto token = fetch_token(*options.token_url, options.name, options.password);
        if (!token) {
            return token.error();
        }
        return transport::Client::secure({std::move(*token), since_epoch()}, config,
                                         std::move(*socket));
    }
    transport::OpenConnect connect;
    connect.server = *server;
    connect.client_id = options.id.value_or(random_client_id());
    const auto user_data = protocol::encode_user_data(options.name);
    // std::copy does not check the destination, so connect.user_data must be at least as long as
    // the encoded data.
    std::copy(user_data.begin(), user_data.end(), connect.user_data.begin());
    connect.protocol_id = protocol::PROTOCOL_ID;
    connect.current_time = since_epoch();
    return transport::Client::open(connect, config, std::move(*socket));
}

Probe::Probe(Options options, std::unique_ptr<transport::Client> client, std::ostream& out)
    : options_(std::move(options)), client_(std::move(client)), out_(out) {}

// Returns the exit status. Connection loss and the connect timeout return from inside the loop;
// quit, --seconds and an exhausted script break out of it, so that the client disconnects in an
// orderly way.
int Probe::run(LineReader& input) {
    const auto start = Clock::now();
    auto last = start;
    bool connected = false;
    std::optional<Clock::time_point> idle_since;

    while (true) {
        const auto now = Clock::now();
        // The client is given the time since the previous pass, not the total, so last has to be
        // updated on every pass.
        client_->update(std::chrono::duration<double>(now - last));
        last = now;
        // A receive error is only logged; whether the session is over is decided by the client's
        // state below.
        if (auto received = client_->receive_packets(); !received) {
            std::cerr << "relay-probe: " << received.error().message << '\n';
        }
        if (!connected && client_->is_connected()) {
            connected = true;
            print({{"type", "connected"}, {"id", client_->client_id()}});
        }
        if (client_->is_disconnected()) {
            nlohmann::ordered_json event = {{"type", "disconnected"},
                                            {"state", static_cast<int>(client_->state())}};
            if (const auto reason = client_->disconnect_reason()) {
                event["reason"] = reason->short_form();
            }
            print(event);
            // The same state means a lost connection (3) if the client was ever connected, and a
            // failed connect (1) otherwise.
            return connected ? kConnectionLost : kCouldNotConnect;
        }
        if (!connected) {
            if (now - start > options_.connect_timeout) {
                print({{"type", "disconnected"},
                       {"state", static_cast<int>(client_->state())},
                       {"reason", "connect timed out"}});
                return kCouldNotConnect;
            }
        } else {
            receive_all();
            // receive_all may set welcomed_ in this very pass, so the script can start right after
            // the welcome is printed.
            if (welcomed_) {
                step_script(input, now);
            }
        }
        // Sending comes after the script step and before the quit check, so messages queued by the
        // last commands before "quit" are still handed to the network.
        client_->send_packets();

        if (quit_) {
            break;
        }
        if (options_.seconds) {
            // Counted from the start of run, so connecting uses up part of it: with --seconds 10
            // and 2 seconds to connect, 8 remain. The end of the script plays no part in this
            // mode.
            if (std::chrono::duration<double>(now - start).count() >= *options_.seconds) {
                break;
            }
        } else if (welcomed_ && pacing_ == Pacing::None && !waiting_until_ && input.finished()) {
            // Keeps the first moment at which no media, wait or input line was left; value_or
            // stops later passes from moving it.
            idle_since = idle_since.value_or(now);
            if (now - *idle_since >= kLinger) {
                break;
            }
        }
        std::this_thread::sleep_for(kLoopPause);
    }
    client_->disconnect();
    return kCleanRun;
}

// Empties each channel in turn, control and signal first, so users announced in this pass already
// have names when their media is described.
void Probe::receive_all() {
    for (const std::uint8_t channel : {protocol::CHANNEL_CONTROL, protocol::CHANNEL_SIGNAL}) {
        while (auto bytes = client_->receive_message(channel)) {
            receive_control(*bytes);
        }
    }
    while (auto bytes = client_->receive_message(protocol::CHANNEL_VOICE)) {
        if (auto event = describe_voice(*bytes, roster_)) {
            print(*event);
        }
    }
    while (auto bytes = client_->receive_message(protocol::CHANNEL_VIDEO)) {
        const auto relayed = protocol::split_relayed_message(*bytes);
        if (!relayed) {
            continue;
        }
        // A chunk yields a frame only when it completes one; until then the reassembler holds the
        // parts and nothing is printed.
        if (auto frame = reassembler_.push_chunk(relayed->sender, relayed->body)) {
            print(describe_video_frame(*frame, roster_));
        }
    }
    while (auto bytes = client_->receive_message(protocol::CHANNEL_SYSTEM_AUDIO)) {
        if (auto event = describe_stream_sound(*bytes, roster_)) {
            print(*event);
        }
    }
}

void Probe::receive_control(const transport::Bytes& bytes) {
    auto message = protocol::decode_server_message(bytes);
    if (!message) {
        std::cerr << "relay-probe: undecodable message from the server: " << message.error().message
                  << '\n';
        return;
    }
    // A joining user or a welcome enters the roster before being described, while a leaving user
    // is removed only by the second apply below, after the description has looked up the name. The
    // first two types are thus applied twice, with the same result.
    if (std::holds_alternative<protocol::server::UserJoined>(*message) ||
        std::holds_alternative<protocol::server::Welcome>(*message)) {
        roster_.apply(*message);
    }
    print(describe(*message, roster_));
    roster_.apply(*message);
    if (const auto* stopped = std::get_if<protocol::server::ShareStopped>(&*message)) {
        reassembler_.remove_sender(stopped->id);
    }
    if (std::holds_alternative<protocol::server::Welcome>(*message)) {
        welcomed_ = true;
    }
}

// One time value serves the whole call. After "voice 3" and "chat hi" read at time T, packets go
// out at about T, T+10 and T+20 ms; the chat line is taken only in the pass that sends the third
// packet.
void Probe::step_script(LineReader& input, Clock::time_point now) {
    while (!quit_) {
        if (pacing_ != Pacing::None) {
            send_due_media(now);
            if (pacing_ != Pacing::None) {
                return;
            }
        }
        if (waiting_until_) {
            // The comparison is strict, so "wait 0" does not end the pass.
            if (now < *waiting_until_) {
                return;
            }
            waiting_until_.reset();
        }
        const auto line = input.next();
        if (!line) {
            return;
        }
        // A line that fails to parse is reported and skipped without stopping the script. Blank
        // and comment lines succeed with no command inside.
        auto command = parse_command(*line);
        if (!command) {
            std::cerr << "relay-probe: " << command.error().message << '\n';
            continue;
        }
        if (*command) {
            execute(**command, now);
        }
    }
}

void Probe::execute(const Command& command, Clock::time_point now) {
    namespace out = protocol::client;
    using Kind = Command::Kind;
    switch (command.kind) {
        case Kind::Chat:
            send_control(out::Chat{command.text});
            break;
        case Kind::Speaking:
            send_control(out::Speaking{command.flag});
            break;
        case Kind::VoiceState:
            send_control(out::VoiceState{command.first != 0, command.second != 0});
            break;
        case Kind::Share:
            // The parser caps both values at 65535, so the casts lose nothing. The size is also
            // remembered, because later video frames are stamped with it.
            share_width_ = static_cast<std::uint16_t>(command.first);
            share_height_ = static_cast<std::uint16_t>(command.second);
            send_control(out::StartShare{share_width_, share_height_});
            break;
        case Kind::Unshare:
            send_control(out::StopShare{});
            break;
        case Kind::Subscribe:
        case Kind::Unsubscribe:
        case Kind::Keyframe: {
            const auto sharer = user_named(command.text);
            if (!sharer) {
                std::cerr << "relay-probe: no user named \"" << command.text << "\"\n";
                break;
            }
            if (command.kind == Kind::Subscribe) {
                send_control(out::Subscribe{*sharer});
            } else if (command.kind == Kind::Unsubscribe) {
                send_control(out::Unsubscribe{*sharer});
            } else {
                send_control(out::RequestKeyframe{*sharer});
            }
            break;
        }
        case Kind::Image: {
            std::ifstream file(command.text, std::ios::binary);
            if (!file) {
                std::cerr << "relay-probe: cannot read image \"" << command.text << "\"\n";
                break;
            }
            // The empty braces make the end-of-stream iterator, so the whole file is read into
            // memory.
            transport::Bytes png{std::istreambuf_iterator<char>(file), {}};
            send_control(out::ChatImage{std::move(png)});
            break;
        }
        case Kind::Voice:
            // Voice and stream sound share remaining_ and next_send_. That works because
            // step_script takes no new line while pacing_ is set. The first packet goes out at
            // once, and a count of 0 resets pacing_ immediately.
            pacing_ = Pacing::Voice;
            remaining_ = command.first;
            voice_bytes_ = command.second;
            next_send_ = now;
            send_due_media(now);
            break;
        case Kind::StreamSound:
            pacing_ = Pacing::StreamSound;
            remaining_ = command.first;
            next_send_ = now;
            send_due_media(now);
            break;
        case Kind::VideoFrame:
            send_video_frame(command.first, command.flag);
            break;
        case Kind::Wait:
            waiting_until_ = now + milliseconds(command.first);
            break;
        case Kind::Raw: {
            // Raw bytes skip the message encoder and go to the given channel as they are, even
            // when there are none.
            transport::Bytes bytes(command.text.begin(), command.text.end());
            client_->send_message(static_cast<std::uint8_t>(command.first),
                                  transport::share(std::move(bytes)));
            break;
        }
        case Kind::Quit:
            quit_ = true;
            break;
    }
}

// Sends every packet that is due and catches up after a late pass. The due time advances by the
// interval and is not reset from now, so the average rate holds: with next_send_ at 100 ms and now
// at 125 ms, voice packets go out for 100, 110 and 120, and 130 is next.
void Probe::send_due_media(Clock::time_point now) {
    while (remaining_ > 0 && next_send_ <= now) {
        std::optional<transport::Bytes> record;
        std::uint8_t channel = protocol::CHANNEL_VOICE;
        if (pacing_ == Pacing::Voice) {
            const auto sequence = voice_sequence_++;
            // The timestamp follows from the sequence number, 480 units per 10 ms packet: sequence
            // 3 gives 1440. The counter runs on across voice commands and is not restarted.
            record = protocol::pack_voice_message(sequence, sequence * 480,
                                                  voice_payload(sequence, voice_bytes_));
            next_send_ += kVoiceInterval;
        } else {
            const auto sequence = sound_sequence_++;
            record = protocol::pack_system_audio_message(sequence, 20, 2,
                                                         stream_sound_payload(sequence));
            channel = protocol::CHANNEL_SYSTEM_AUDIO;
            next_send_ += kStreamSoundInterval;
        }
        if (record) {
            client_->send_message(channel, transport::share(std::move(*record)));
        }
        // Counts down even when packing gave no record, so the loop ends and the sequence number
        // is still used up.
        --remaining_;
    }
    if (remaining_ == 0) {
        pacing_ = Pacing::None;
    }
}

void Probe::send_video_frame(std::size_t size, bool keyframe) {
    // The number is taken before packing, so a frame that cannot be packed leaves a gap in the
    // sequence.
    const auto sequence = frame_sequence_++;
    const auto frame = video_frame_bytes(sequence, size);
    const auto packed =
        protocol::pack_video_frame(frame, {sequence, share_width_, share_height_, keyframe});
    if (!packed) {
        std::cerr << "relay-probe: frame of " << size << " bytes cannot be packed\n";
        return;
    }
    for (std::size_t i = 0; i < packed->chunk_count(); ++i) {
        const auto chunk = packed->chunk(i);
        client_->send_message(protocol::CHANNEL_VIDEO,
                              transport::share(transport::Bytes(chunk.begin(), chunk.end())));
    }
}

// A message that cannot be encoded is reported and dropped, and the session goes on. The channel
// follows from the message type.
void Probe::send_control(const protocol::ClientMessage& message) {
    auto bytes = protocol::encode_client_message(message);
    if (!bytes) {
        std::cerr << "relay-probe: message too large to send\n";
        return;
    }
    client_->send_message(protocol::channel_of(message), transport::share(std::move(*bytes)));
}

std::optional<std::uint64_t> Probe::user_named(const std::string& name) const {
    return roster_.find(name);
}

void Probe::print(const nlohmann::ordered_json& event) {
    // Indent -1 keeps the object on one line. The replace handler substitutes invalid UTF-8 from
    // other users where the default would throw, and the flush lets a piped reader see each event
    // at once.
    out_ << event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n'
         << std::flush;
}

}  // namespace relay_probe
