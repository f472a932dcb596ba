/*
 * Drives a voice stream through encoder, simulated network, decoder and mixer in steps of 1 ms of
 * simulated time. transmit encodes the whole input beforehand and returns the surviving packets
 * sorted by arrival. run_loop hands each to the decoder once it is due, passes decoded frames to
 * the mixer and tops up a ring, from which 480 samples go to the output every 10 ms. Nothing
 * sleeps: time is a counter, so a run takes only as long as its computation.
 */
#include "simulation.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <span>

#include "audio/decoder.hpp"
#include "audio/encoder.hpp"
#include "audio/output/mixer.hpp"

namespace voice_loop {

namespace {

using audio::transport::Clock;
using std::chrono::microseconds;

// Stamped on each packet by transmit and used by run_loop to look the stream up in decoder and
// mixer, so both must use the same value.
constexpr std::uint64_t kPeer = 42;
constexpr std::size_t kFrame = 480;
constexpr std::size_t kFillTarget = 960;  // 20 ms at 48 kHz
// A bound on the filling in one step; from an empty ring two frames of 480 already reach the
// target of 960.
constexpr int kMaxFramesPerPass = 6;

// Arrival is counted in microseconds from the start of the input, the same zero as now_us in
// run_loop.
struct InFlight {
    audio::VoicePacket packet;
    std::int64_t arrival_us;
};

// Sends every frame of the input at its 10 ms slot through the network model.
std::vector<InFlight> transmit(const std::vector<float>& input, const NetworkModel& network,
                               LoopResult& result) {
    // Separate from the stats in run_loop, which alone feed the loss and concealment figures of
    // the result.
    auto stats = std::make_shared<audio::AudioStats>();
    auto encoder = audio::VoiceEncoder::create(stats);
    if (!encoder) {
        return {};
    }
    std::mt19937_64 random(network.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<InFlight> packets;
    std::array<float, kFrame> frame{};
    for (std::size_t start = 0; start < input.size(); start += kFrame) {
        // Pads the last frame with silence instead of leftovers of the one before: of 1000
        // samples, the third frame holds 40 and then 440 zeros.
        std::fill(frame.begin(), frame.end(), 0.0f);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start),
                    std::min(kFrame, input.size() - start), frame.begin());
        auto packet = (*encoder)->encode(frame);
        if (!packet) {
            continue;
        }
        ++result.packets_sent;
        double sent_s = static_cast<double>(start) / 48000.0;
        bool calm = network.calm_after_s >= 0.0 && sent_s >= network.calm_after_s;
        // The draw lies in [0, 1), so 0 percent never drops a packet and 100 always does. Loss is
        // drawn before jitter, and calm packets draw nothing; changing that order changes what a
        // given seed produces.
        if (!calm && unit(random) * 100.0 < network.loss_percent) {
            ++result.packets_dropped_by_network;
            continue;
        }
        double delay_ms = network.base_delay_ms + (calm ? 0.0 : unit(random) * network.jitter_ms);
        packet->peer = kPeer;
        // The frame at sample 960 is sent at 20 ms; with 5 ms base delay and 3.2 ms jitter it
        // arrives at 28200 us.
        packets.push_back(
            {std::move(*packet), static_cast<std::int64_t>((sent_s * 1000.0 + delay_ms) * 1000.0)});
    }
    // Jitter can let packets overtake each other, and run_loop walks the list with a single index,
    // so it must be in order of arrival. Equal times keep the order of sending.
    std::stable_sort(packets.begin(), packets.end(), [](const InFlight& a, const InFlight& b) {
        return a.arrival_us < b.arrival_us;
    });
    return packets;
}

}  // namespace

LoopResult run_loop(const std::vector<float>& input, const NetworkModel& network) {
    LoopResult result;
    std::vector<InFlight> packets = transmit(input, network, result);

    auto stats = std::make_shared<audio::AudioStats>();
    // Filled by the decoder's callback and emptied into the mixer in each step; declared before
    // the decoder, whose callback refers to it, so that it outlives it.
    std::deque<audio::DecodedFrame> decoded;
    audio::decoder::VoiceDecoder decoder(
        [&decoded](audio::DecodedFrame&& frame) { decoded.push_back(std::move(frame)); }, stats);
    audio::output::Mixer mixer(audio::output::NotificationSounds{});
    audio::PeerVolumeTable volumes;

    // The real clock is read just once; all later times are offsets from it.
    const Clock::time_point origin = Clock::now();
    auto at = [origin](std::int64_t us) { return origin + microseconds(us); };
    std::deque<float> ring;
    std::array<float, kFrame> mixed{};
    std::size_t next_packet = 0;
    bool voice_started = false;

    for (std::int64_t now_us = 0;; now_us += 1000) {
        Clock::time_point now = at(now_us);
        while (next_packet < packets.size() && packets[next_packet].arrival_us <= now_us) {
            // Passes the packet's own arrival, not the step's time: one due at 28200 us is handled
            // in the step at 29000 us but keeps its exact time.
            decoder.handle_packet(std::move(packets[next_packet].packet),
                                  at(packets[next_packet].arrival_us));
            ++next_packet;
        }
        // Runs before the queue is emptied, so a frame emitted here or by handle_packet reaches
        // the mixer in the same step.
        decoder.sweep(now);
        while (!decoded.empty()) {
            mixer.intake(decoded.front(), volumes, now);
            decoded.pop_front();
            voice_started = true;
        }
        for (int pass = 0; pass < kMaxFramesPerPass && ring.size() < kFillTarget; ++pass) {
            mixer.mix(mixed, volumes, false, 1.0f, now);
            const auto* buffer = mixer.peer(kPeer);
            if (buffer != nullptr && buffer->active) {
                // Audio in the ring reaches the output in order, after what it holds now.
                std::size_t at = result.output.size() + ring.size();
                if (!result.played) {
                    result.played = PlayedExtent{at, at};
                }
                result.played->end = at + kFrame;
            }
            ring.insert(ring.end(), mixed.begin(), mixed.end());
        }
        if (now_us % 10000 == 0) {
            // The device takes one 10 ms buffer, then the worker's tick runs.
            std::size_t take = std::min(kFrame, ring.size());
            result.output.insert(result.output.end(), ring.begin(),
                                 ring.begin() + static_cast<std::ptrdiff_t>(take));
            ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(take));
            // An underrun is filled with zeros, so the output grows by exactly 480 samples per 10
            // ms and its index keeps matching simulated time.
            result.output.resize(result.output.size() + (kFrame - take), 0.0f);
            auto figures = mixer.tick(now);
            if (now_us % 100000 == 0) {
                result.targets.push_back({static_cast<double>(now_us) / 1e6,
                                          figures.jitter_target_ms, figures.jitter_ms});
            }
        }
        const auto* buffer = mixer.peer(kPeer);
        bool drained = next_packet == packets.size() && decoder.buffered(kPeer) == 0 &&
                       (buffer == nullptr || (buffer->samples.empty() && !buffer->active));
        // Ends on a device step after all packets are handed over and both buffers have run empty.
        // Without packets voice_started would never be set, so that case ends after the first
        // step, with one buffer of output.
        if ((drained && voice_started && now_us % 10000 == 0) || packets.empty()) {
            break;
        }
    }
    result.packets_lost = stats->packets_lost.load();
    result.packets_late = stats->packets_late.load();
    result.plc_frames = stats->plc_frames.load();
    result.fec_frames = stats->fec_frames.load();
    return result;
}

}  // namespace voice_loop
