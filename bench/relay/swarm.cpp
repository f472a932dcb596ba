/*
 * Runs many transport clients in one process and measures what the server relays between them.
 * step() is the single pass that drives a client: it advances its clock, drains what came in,
 * queues what is due and transmits. connect() and pump() step the clients on the calling thread
 * without a plan, while run() shares them out among worker threads and merges their figures. Each
 * media record carries its send time, which the receiving client subtracts from its own reading of
 * the same clock. Clients must be connected before control messages and runs make sense.
 */
#include "swarm.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "protocol/channels.hpp"
#include "protocol/media.hpp"
#include "protocol/user_data.hpp"
#include "protocol/video.hpp"
#include "transport/socket.hpp"

namespace bench_relay {
namespace {

using Clock = std::chrono::steady_clock;
// An upper limit; run() starts fewer threads when there are fewer clients.
constexpr std::size_t kThreads = 4;
// Must be at least 8, since the send time takes the first 8 bytes of the payload.
constexpr std::size_t kVoicePayload = 60;
constexpr auto kVoiceInterval = std::chrono::milliseconds(10);
// The rest between two passes of a worker. A message can wait about this long before it is sent or
// noticed, and that wait is part of the latency.
constexpr auto kLoopPause = std::chrono::microseconds(250);

// A steady clock shared by the whole process, so times taken on different threads can be
// subtracted.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Copies in the machine's own byte order, which is enough because the same process reads it back,
// and memcpy needs no alignment.
void put_u64(std::uint8_t* out, std::uint64_t value) {
    std::memcpy(out, &value, sizeof value);
}
std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// One chunk of a frame of `count` full chunks; its payload starts with the send time.
transport::Bytes video_chunk(std::uint32_t frame, std::uint8_t index, std::uint8_t count,
                             bool keyframe) {
    // Every chunk has the full size; the filler stays wherever the header and the send time do not
    // overwrite it.
    transport::Bytes chunk(protocol::MAX_CHUNK_BYTES, 0x5A);
    chunk[0] = protocol::MEDIA_FORMAT;
    chunk[1] = keyframe ? 1 : 0;
    chunk[2] = index;
    chunk[3] = count;
    std::memcpy(&chunk[4], &frame, 4);
    const std::uint16_t width = 1920;
    const std::uint16_t height = 1080;
    std::memcpy(&chunk[8], &width, 2);
    std::memcpy(&chunk[10], &height, 2);
    // Taken for each chunk as it is built, so the chunks of one frame have slightly different send
    // times.
    put_u64(&chunk[protocol::CHUNK_HEADER_BYTES], now_ns());
    return chunk;
}

}  // namespace

// One client and its schedule. It holds no lock, so only one thread at a time may step it. The two
// due times are set by run() before any sending starts.
struct Swarm::Member {
    std::unique_ptr<transport::Client> client;
    std::uint64_t id = 0;
    bool welcomed = false;
    Clock::time_point last_update = Clock::now();
    Clock::time_point next_voice{};
    Clock::time_point next_frame{};
    std::uint32_t voice_sequence = 0;
    std::uint32_t frame_sequence = 0;
};

namespace {

// One pass over a client: clocks, receipt, due sends, transmit.
void step(Swarm::Member& member, const SendPlan* plan, bool is_sharer, Figures* figures) {
    const auto now = Clock::now();
    // The transport gets the time since the previous step, and last_update moves to the same
    // `now`, so no time is lost or counted twice.
    member.client->update(std::chrono::duration<double>(now - member.last_update));
    member.last_update = now;
    (void)member.client->receive_packets();

    // Emptied on every pass, with or without a plan. Only the arrival of a Welcome is remembered,
    // since connect() waits for it; other messages are dropped.
    while (auto bytes = member.client->receive_message(protocol::CHANNEL_CONTROL)) {
        if (auto message = protocol::decode_server_message(*bytes);
            message && std::holds_alternative<protocol::server::Welcome>(*message)) {
            member.welcomed = true;
        }
    }
    // Read and discarded, so that the queue does not fill up.
    while (member.client->receive_message(protocol::CHANNEL_SIGNAL)) {
    }
    for (const std::uint8_t channel : {protocol::CHANNEL_VOICE, protocol::CHANNEL_VIDEO}) {
        // The send time sits right after the relay's sender id and the record's header.
        const std::size_t offset =
            protocol::RELAY_SENDER_BYTES + (channel == protocol::CHANNEL_VOICE
                                                ? protocol::VOICE_HEADER_BYTES
                                                : protocol::CHUNK_HEADER_BYTES);
        while (auto bytes = member.client->receive_message(channel)) {
            // Without figures, as in connect() and pump(), media is taken out but not counted. A
            // record too short to hold the 8 bytes at `offset` is skipped, because reading them
            // would run past its end.
            if (figures == nullptr || bytes->size() < offset + 8) {
                continue;
            }
            const auto sent = get_u64(bytes->data() + offset);
            ++figures->delivered;
            figures->delivered_bytes += bytes->size();
            // Nanoseconds to milliseconds: a difference of 3,500,000 is stored as 3.5.
            figures->latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
        }
    }

    // A caller that passes a plan must pass figures too, because the sends below count into them
    // unchecked.
    if (plan != nullptr && plan->voice && now >= member.next_voice) {
        transport::Bytes payload(kVoicePayload, 0x33);
        put_u64(payload.data(), now_ns());
        const auto sequence = member.voice_sequence++;
        // The second argument grows by 480 per record: 0, 480, 960.
        auto record = protocol::pack_voice_message(sequence, sequence * 480, payload);
        member.client->send_message(protocol::CHANNEL_VOICE, transport::share(std::move(*record)));
        // Adding to the due time instead of to `now` keeps the average rate when a pass is late.
        // The lower bound limits catching up after a stall: due at 100 ms but sent at 150 gives
        // max(110, 140) = 140, so the records for 110, 120 and 130 are skipped instead of sent in
        // a burst.
        member.next_voice = std::max(member.next_voice + kVoiceInterval, now - kVoiceInterval);
        ++figures->sent;
    }
    if (plan != nullptr && is_sharer && now >= member.next_frame) {
        const auto frame = member.frame_sequence++;
        // The header has one byte for the count, so a plan may ask for at most 255 chunks per
        // frame.
        const auto count = static_cast<std::uint8_t>(plan->video_chunks_per_frame);
        for (std::uint8_t i = 0; i < count; ++i) {
            member.client->send_message(
                protocol::CHANNEL_VIDEO,
                transport::share(video_chunk(frame, i, count, frame % 60 == 0)));
            ++figures->sent;
        }
        // At 30 frames per second the due time moves on by 33.3 ms. There is no lower bound as for
        // voice: after a stall each pass sends one overdue frame until the schedule is met, so the
        // number of frames holds.
        member.next_frame += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / plan->video_frames_per_second));
    }
    // Comes last so that what was queued above leaves in this pass; otherwise it would wait for
    // the next one and add to the latency.
    member.client->send_packets();
}

}  // namespace

Swarm::Swarm(const std::string& server, std::size_t clients) {
    // A negative result is the only failure; 1 means that the library was already initialised.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    const auto address = transport::Address::parse(server).value();
    for (std::size_t i = 0; i < clients; ++i) {
        // Each client has its own socket and port, so the server sees separate peers.
        auto socket = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
        if (!socket) {
            throw std::runtime_error(socket.error().message);
        }
        (void)socket->set_buffer_sizes(4 << 20, 4 << 20);
        transport::OpenConnect connect;
        connect.server = address;
        // Ids run from 1000 upwards and must differ between clients. id() returns them, for
        // example to name the sharer in a subscription.
        connect.client_id = 1000 + i;
        const auto user_data = protocol::encode_user_data("bench" + std::to_string(i));
        std::copy(user_data.begin(), user_data.end(), connect.user_data.begin());
        connect.protocol_id = protocol::PROTOCOL_ID;
        // Time since the Unix epoch from the wall clock, unlike the steady clock used for all
        // other timing here.
        connect.current_time =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
        auto client = transport::Client::open(
            connect, protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK), std::move(*socket));
        if (!client) {
            throw std::runtime_error(client.error().message);
        }
        auto member = std::make_unique<Member>();
        member->client = std::move(*client);
        member->id = connect.client_id;
        members_.push_back(std::move(member));
    }
}

Swarm::~Swarm() {
    for (auto& member : members_) {
        member->client->disconnect();
    }
}

bool Swarm::connect(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        bool all = true;
        for (auto& member : members_) {
            // Clients already welcomed are stepped too, so their connections stay served while the
            // rest finish.
            step(*member, nullptr, false, nullptr);
            all = all && member->welcomed;
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Only queues the message; it leaves with the next step, so a pump() or run() must follow. An
// index out of range throws.
void Swarm::send_control(std::size_t client, const protocol::ClientMessage& message) {
    auto bytes = protocol::encode_client_message(message);
    members_.at(client)->client->send_message(protocol::channel_of(message),
                                              transport::share(std::move(*bytes)));
}

void Swarm::pump(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        for (auto& member : members_) {
            step(*member, nullptr, false, nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Totals since the clients were opened; run() takes the difference of two. Call it only while no
// worker is stepping the clients.
transport::PacketCounts Swarm::counts() const {
    transport::PacketCounts total;
    for (const auto& member : members_) {
        const transport::PacketCounts c = member->client->packet_counts();
        total.datagrams_sent += c.datagrams_sent;
        total.datagrams_received += c.datagrams_received;
        total.ack_only_sent += c.ack_only_sent;
        total.ack_only_received += c.ack_only_received;
    }
    return total;
}

Figures Swarm::run(const SendPlan& plan, std::chrono::milliseconds duration) {
    const transport::PacketCounts before = counts();
    // No thread is left without a client: 3 clients get 3 threads, 10 get 4.
    const std::size_t threads = std::min(kThreads, members_.size());
    std::vector<Figures> partial(threads);
    const auto start = Clock::now();
    const auto end = start + duration;
    // Resets the schedule, so nothing overdue from an earlier run is carried over. The voice
    // offsets are whole milliseconds: 10 clients start at 0, 1, up to 9 ms, while 30 clients start
    // in groups of three.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        // Spread the voice senders over the 10 ms period.
        members_[i]->next_voice = start + kVoiceInterval * i / members_.size();
        members_[i]->next_frame = start;
    }
    {
        // The threads join when this block ends, so the partial figures and the counts below are
        // read only after the last step.
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            // `t` is copied because the loop goes on changing it; everything else outlives the
            // workers and is taken by reference.
            workers.emplace_back([&, t] {
                while (Clock::now() < end) {
                    // With 4 threads, worker 1 takes clients 1, 5, 9 and so on. Each client and
                    // each partial result thus belongs to one thread, and no lock is needed.
                    for (std::size_t i = t; i < members_.size(); i += threads) {
                        // video_sharer holds some index even in a voice-only plan, so a chunk
                        // count of 0 is what turns video off.
                        const bool sharer =
                            plan.video_chunks_per_frame > 0 && i == plan.video_sharer;
                        step(*members_[i], &plan, sharer, &partial[t]);
                    }
                    std::this_thread::sleep_for(kLoopPause);
                }
            });
        }
    }
    Figures total;
    // The measured time, not `duration`: the last passes run a little over the end, and rates are
    // divided by this value.
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const transport::PacketCounts after = counts();
    // The difference leaves out traffic from connecting and from earlier runs: 1,500 before and
    // 6,500 after count as 5,000.
    total.clients.datagrams_sent = after.datagrams_sent - before.datagrams_sent;
    total.clients.datagrams_received = after.datagrams_received - before.datagrams_received;
    total.clients.ack_only_sent = after.ack_only_sent - before.ack_only_sent;
    total.clients.ack_only_received = after.ack_only_received - before.ack_only_received;
    for (auto& figures : partial) {
        total.sent += figures.sent;
        total.delivered += figures.delivered;
        total.delivered_bytes += figures.delivered_bytes;
        // Every single latency is kept, in no order, because percentiles of the whole cannot be
        // worked out from percentiles per thread.
        total.latencies_ms.insert(total.latencies_ms.end(), figures.latencies_ms.begin(),
                                  figures.latencies_ms.end());
    }
    return total;
}

std::uint64_t Swarm::id(std::size_t client) const {
    return members_.at(client)->id;
}

}  // namespace bench_relay
