#pragma once

// The datagrams of one step, handed to the link together so a socket sends them in few calls.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "log.hpp"
#include "netcode.hpp"
#include "transport/link.hpp"
#include "transport/types.hpp"

namespace transport {

class OutgoingBatch {
  public:
    // A server logs failed sends; a client keeps them for its caller (take_failure).
    enum class OnFailure { Log, Keep };

    explicit OutgoingBatch(DatagramLink& link, OnFailure on_failure = OnFailure::Log)
        : link_(link), on_failure_(on_failure) {}
    OutgoingBatch(const OutgoingBatch&) = delete;
    OutgoingBatch& operator=(const OutgoingBatch&) = delete;

    // Room for the next datagram; commit() queues what was written there.
    std::span<std::uint8_t, netcode::kMaxPacketBytes> room() {
        if (!queued_)
            queued_.reset(new Queued[kMost]);  // once something is sent; bytes left unset
        if (count_ == kMost)
            flush();
        return queued_[count_].bytes;
    }
    void commit(const Address& to, std::size_t size) {
        queued_[count_].to = to;
        queued_[count_].size = size;
        ++count_;
    }
    void flush() {
        if (count_ == 0)
            return;
        std::array<UdpSocket::Outgoing, kMost> datagrams{};
        for (std::size_t i = 0; i < count_; ++i) {
            datagrams[i] = UdpSocket::Outgoing{
                &queued_[i].to,
                std::span<const std::uint8_t>(queued_[i].bytes.data(), queued_[i].size)};
        }
        std::size_t count = count_;
        count_ = 0;
        if (auto sent = link_.send_batch(std::span(datagrams).first(count)); !sent)
            failed(sent.error());
    }

    // The worst failure since the last call: any other failure outranks would-block.
    std::optional<SendFailure> take_failure() { return std::exchange(failure_, std::nullopt); }

  private:
    void failed(const platform::Error& error) {
        if (on_failure_ == OnFailure::Log) {
            logger()->error("transport: {}", error.message);
            return;
        }
        const auto kind = is_would_block(error.os_code) ? SendFailure::Kind::WouldBlock
                                                        : SendFailure::Kind::Other;
        if (!failure_ ||
            (failure_->kind == SendFailure::Kind::WouldBlock && kind == SendFailure::Kind::Other)) {
            failure_ = SendFailure{kind, error.message};
        }
    }

    static constexpr std::size_t kMost = 64;
    struct Queued {
        std::array<std::uint8_t, netcode::kMaxPacketBytes> bytes;
        std::size_t size = 0;
        Address to;
    };
    DatagramLink& link_;
    OnFailure on_failure_;
    std::optional<SendFailure> failure_;
    std::unique_ptr<Queued[]> queued_;
    std::size_t count_ = 0;
};

}  // namespace transport
