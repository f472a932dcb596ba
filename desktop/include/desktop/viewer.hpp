#pragma once

// The window that shows another user's screen share: the picture fitted into the frame area,
// and a bar with the stream's volume, mute, stop and a statistics line.

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Hor_Slider.H>
#include <FL/Fl_Window.H>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/records.hpp"
#include "desktop/ui/frame_scaler.hpp"
#include "desktop/ui/rgb_blit.hpp"
#include "desktop/ui/shared_memory_blit.hpp"

namespace desktop {

inline constexpr std::uint32_t VIEWER_START_WIDTH = 1280;
inline constexpr std::uint32_t VIEWER_START_HEIGHT = 720;
inline constexpr int VIEWER_BAR_HEIGHT = 32;
inline constexpr int VIEWER_MIN_WIDTH = 320;
inline constexpr int VIEWER_MIN_HEIGHT = 272;
inline constexpr std::size_t VIEWER_RECENT_FRAMES = 10;

// The picture a viewer shows, shared by the viewer record (writer) and its frame area
// (reader). Both live on the UI thread; the check refuses a write while a draw reads.
class ViewerFrameBuffer {
  public:
    // A black 1280 x 720 picture until the first frame.
    ViewerFrameBuffer();

    // Takes the frame's pixels over; false (nothing changed) while a draw reads.
    bool replace(client::Bytes pixels, std::uint32_t width, std::uint32_t height);

    const client::Bytes& pixels() const { return pixels_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Grows with every replace, so a drawn copy knows when it is stale.
    std::uint64_t generation() const { return generation_; }

    // Marks the buffer as read for its lifetime.
    class Reading {
      public:
        explicit Reading(ViewerFrameBuffer& buffer) : buffer_(buffer) { buffer_.reading_ = true; }
        ~Reading() { buffer_.reading_ = false; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        ViewerFrameBuffer& buffer_;
    };

  private:
    client::Bytes pixels_;
    std::uint32_t width_ = VIEWER_START_WIDTH;
    std::uint32_t height_ = VIEWER_START_HEIGHT;
    std::uint64_t generation_ = 0;
    bool reading_ = false;
};

// Where a picture goes inside an area: aspect kept, centred, black bars on two sides.
struct PictureRect {
    int x = 0;  // offsets from the area's corner
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PictureRect&) const = default;
};
PictureRect fit_picture(std::uint32_t picture_width, std::uint32_t picture_height, int area_width,
                        int area_height);

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};
// The viewer's opening size over a work area of this size.
WindowSize viewer_window_size(int work_width, int work_height);

// A flat black box that draws the buffer's picture fitted into itself: through the X server's
// shared memory where it can, else through FLTK's image drawing.
class ViewerFrameArea : public Fl_Box {
  public:
    explicit ViewerFrameArea(std::shared_ptr<ViewerFrameBuffer> buffer);
    void draw() override;
    const FrameScaler& scaler() const { return scaler_; }
    // False once the shared-memory path was refused and the area draws the slow way.
    bool draws_through_shared_memory() const { return shared_.usable(); }

  private:
    // False when nothing was drawn.
    bool draw_picture(const PictureRect& rect);

    std::shared_ptr<ViewerFrameBuffer> buffer_;
    FrameScaler scaler_;
    SharedMemoryBlit shared_;
    RgbBlit rgb_;
};

// One watched user's viewer: the value of the App's viewer map.
struct ViewerWindow {
    std::uint64_t sharer_id = 0;
    std::string peer_name;
    std::unique_ptr<Fl_Window> window;
    ViewerFrameArea* frame_area = nullptr;
    Fl_Box* stats_label = nullptr;
    Fl_Hor_Slider* volume = nullptr;
    Fl_Button* mute = nullptr;
    Fl_Button* stop = nullptr;
    std::shared_ptr<ViewerFrameBuffer> buffer;

    client::SteadyInstant rate_window_start{};
    std::uint32_t frames_this_second = 0;
    std::uint32_t frames_per_second = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    std::array<std::uint64_t, VIEWER_RECENT_FRAMES> recent_frame_sizes{};
    std::uint64_t recent_position = 0;
    std::uint32_t shown_width = VIEWER_START_WIDTH;
    std::uint32_t shown_height = VIEWER_START_HEIGHT;
};

// The title for a picture size.
std::string viewer_title(const std::string& name, std::uint32_t width, std::uint32_t height);

// Builds and shows the viewer, centred on the main screen; its counting window opens at
// `opened_at`. The volume slider, mute and stop post their messages for `sharer_id`; the close
// button posts StopWatching and hides the window; Escape is ignored.
ViewerWindow build_viewer_window(std::uint64_t sharer_id, const std::string& name,
                                 client::SteadyInstant opened_at);

}  // namespace desktop
