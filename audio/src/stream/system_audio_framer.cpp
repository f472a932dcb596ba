/*
 * Collects samples of arbitrary length, encodes each whole frame and sends it with a running
 * number. A remainder waits for the next push: of 2000 values, 1920 are sent and 80 stay.
 */
#include "stream/system_audio_framer.hpp"

#include <utility>

#include "lib/log.hpp"

namespace audio::stream {

namespace {
constexpr const char* kTarget = "audio::stream::input";
}

// The encoder is held by reference and must outlive the framer. encoded_ is sized once and reused
// for every packet.
SystemAudioFramer::SystemAudioFramer(StereoFrameEncoder& encoder,
                                     platform::Sender<SystemAudioPacket> packets)
    : encoder_(encoder), packets_(std::move(packets)), encoded_(kMaxStreamPacketBytes) {
    pending_.reserve(7680);
}

bool SystemAudioFramer::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t taken = 0;
    bool connected = true;
    while (connected && pending_.size() - taken >= kStreamFrameSamples) {
        // A view into pending_, which is therefore left unchanged until the loop ends.
        const std::span<const float> frame(pending_.data() + taken, kStreamFrameSamples);
        taken += kStreamFrameSamples;
        auto n = encoder_.encode(frame, encoded_);
        if (!n) {
            // A frame that could not be encoded is not numbered, so the receiver sees no gap.
            logger(kTarget).error("System audio Opus encode error: {}", n.error().message);
            continue;
        }
        SystemAudioPacket packet{{encoded_.begin(), encoded_.begin() + *n}, next_seq_, 20, 2};
        if (packets_.try_send(std::move(packet)) == platform::SendStatus::Disconnected) {
            logger(kTarget).info("System audio packet channel disconnected, stopping worker");
            connected = false;
        }
        // Advances even if the channel did not take the packet, so such a loss shows as a gap in
        // the numbers.
        ++next_seq_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    return connected;
}

}  // namespace audio::stream
