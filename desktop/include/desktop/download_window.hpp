#pragma once

// The window that shows a running download: heading, progress bar, status line and Cancel.
// Cancel and the close request set the cancel flag and post DownloadCancelled (the close
// request also hides the window); Escape is ignored. The bar and the status line follow the
// shared progress 8 times a second while the window is shown.

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include <memory>
#include <string>

#include "desktop/update_download.hpp"

namespace desktop {

// Pixels of the bar's fill for a bar `width` wide at `progress`: 0 for a value that is not a
// number, the inner width at 1 or more.
int progress_fill_width(int width, float progress);
// The status line's percent: the progress clamped to 0..1, times 100, cut towards zero.
std::uint32_t progress_percent(float progress);

class ProgressBar : public Fl_Box {
  public:
    explicit ProgressBar(std::shared_ptr<const DownloadState> state);
    void draw() override;

  private:
    std::shared_ptr<const DownloadState> state_;
};

class DownloadWindow : public Fl_Double_Window {
  public:
    DownloadWindow(int x, int y, int w, int h);
    ~DownloadWindow() override;

    ProgressBar* bar = nullptr;
    Fl_Box* status = nullptr;
    Fl_Button* cancel = nullptr;
    std::shared_ptr<DownloadState> state;
};

// Builds and shows the window for `version` over `state`, and arms the progress refresh.
std::unique_ptr<DownloadWindow> show_download_window(const std::string& version,
                                                     std::shared_ptr<DownloadState> state);

}  // namespace desktop
