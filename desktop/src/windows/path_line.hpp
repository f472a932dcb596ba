#pragma once

// A path on one fixed line: when it is wider than its box, its middle gives way to "…" so that
// the file name at its end stays readable. The label keeps the whole path.

#include <FL/Fl_Box.H>

#include <functional>
#include <string>
#include <string_view>

namespace desktop {

// The path as it fits in `width` by `measure`: whole when it fits; else its start and its end
// around "…", the end holding the last component (cut at its own start only when even that
// does not fit). Cut between characters, never inside one.
std::string fitted_path(std::string_view path, int width,
                        const std::function<int(std::string_view)>& measure);

class PathLine : public Fl_Box {
  public:
    explicit PathLine(std::string path);
    void draw() override;

  private:
    std::string path_;
};

}  // namespace desktop
