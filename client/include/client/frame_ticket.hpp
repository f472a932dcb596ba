#pragma once

// A place for a decoded picture on its way to the UI thread. A sharer has a few places; a
// picture holds one until its last copy is released, so a slow UI cannot make pictures pile up.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace client {

class FrameTicket {
  public:
    FrameTicket() = default;

  private:
    friend class FramePlaces;
    struct Hold {
        explicit Hold(std::shared_ptr<std::atomic<std::size_t>> taken) : taken(std::move(taken)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { taken->fetch_sub(1); }
        std::shared_ptr<std::atomic<std::size_t>> taken;
    };
    explicit FrameTicket(std::shared_ptr<const Hold> hold) : hold_(std::move(hold)) {}

    std::shared_ptr<const Hold> hold_;
};

// The places of one sharer; taken on the screen thread, given back from any thread.
class FramePlaces {
  public:
    explicit FramePlaces(std::size_t places) : places_(places) {}

    // A ticket while fewer than `places` pictures are out, otherwise none.
    std::optional<FrameTicket> try_take() {
        std::size_t taken = taken_->load();
        do {
            if (taken >= places_) {
                return std::nullopt;
            }
        } while (!taken_->compare_exchange_weak(taken, taken + 1));
        return FrameTicket(std::make_shared<const FrameTicket::Hold>(taken_));
    }

    std::size_t taken() const { return taken_->load(); }

  private:
    std::size_t places_;
    std::shared_ptr<std::atomic<std::size_t>> taken_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace client
