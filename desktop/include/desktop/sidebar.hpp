#pragma once

// The session screen's left column: the user count, the user rows with their speaking, mute
// and live marks, the own share's statistics, the status and latency lines and the own
// controls, and the per-user popup. Its widgets only post application messages.

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Pack.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Window.H>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/user_entry.hpp"
#include "ui/widgets/flex.hpp"

namespace desktop {

inline constexpr int SIDEBAR_WIDTH = 250;
inline constexpr int USER_ROW_PITCH = 35;  // 30 px row and the list's 5 px spacing
inline constexpr int STATS_LINE_HEIGHT = 30;
inline constexpr int POPUP_WIDTH = 200;
inline constexpr int POPUP_HEIGHT = 130;
inline constexpr int POPUP_HEIGHT_LIVE = 165;

// The own share's figures for the stats line.
struct StreamStatsView {
    std::string quality;
    float frame_kb = 0.0F;
    float encode_ms = 0.0F;
    std::uint32_t viewers = 0;
    std::uint32_t capture_rate_percent = 100;
    float loss_percent = 0.0F;
};

// A value times 100 in single precision, cut towards zero, saturating; NaN gives 0.
int percent_of(float value);
// Differs from 1.0 by more than 0.01.
bool volume_changed(float volume);

// What one row shows, from its user and whether it is the own row.
struct RowLook {
    std::string marker;
    Fl_Color marker_colour = 0;
    std::string name;  // as shown, literal
    Fl_Color name_colour = 0;
    Fl_Color row_colour = 0;
};
RowLook row_look(const UserEntry& user, bool is_self);

// The two lines of the stats label and its colour.
struct StatsText {
    std::string text;
    Fl_Color colour = 0;
};
StatsText stats_text(const StreamStatsView& view);

// The shared muted or deafened mark, or none when neither is set. Loaded on first use and
// cached per thread; a picture that fails to load is tried again on the next call.
std::shared_ptr<Fl_RGB_Image> status_icon(bool deafened, bool muted);

// Adds the sidebar rows and the user popup to the widget dump.
void install_sidebar_dump();

class UserRowBox;

struct UserRow {
    std::uint64_t user_id = 0;
    bool is_self = false;
    UserRowBox* row = nullptr;
    Fl_Box* marker = nullptr;
    Fl_Box* name = nullptr;
    Fl_Box* status_box = nullptr;
    std::shared_ptr<Fl_RGB_Image> icon;
    Fl_Button* badge = nullptr;
};

class Sidebar {
  public:
    // Built inside the current group, which is a flex row that gives it SIDEBAR_WIDTH.
    Sidebar();
    ~Sidebar();
    Sidebar(const Sidebar&) = delete;
    Sidebar& operator=(const Sidebar&) = delete;

    // Header, then the rows updated in place when the same users are shown, else rebuilt in
    // name order; then the list sized to the scroll area.
    void rebuild_user_list(const std::map<std::uint64_t, UserEntry>& users,
                           std::optional<std::uint64_t> own_id);
    void set_muted(bool muted);
    void set_deafened(bool deafened);
    // Texts again after a language change.
    void refresh_controls();
    void set_stream_stats(const std::optional<StreamStatsView>& view);
    void open_user_popup(std::uint64_t id, const std::string& name, float volume,
                         bool locally_muted, int x, int y);
    void close_popup();
    // The session reset: popup closed, no rows, count 0, own share off, no stats.
    void reset();
    void set_status(const std::string& text, Fl_Color colour);
    void set_latency(const std::string& text);

    ui::widgets::Flex* panel() const { return panel_; }
    Fl_Box* header() const { return header_; }
    Fl_Scroll* scroll() const { return scroll_; }
    Fl_Pack* user_list() const { return user_list_; }
    Fl_Box* stats_line() const { return stats_line_; }
    Fl_Box* status_label() const { return status_label_; }
    Fl_Box* latency_label() const { return latency_label_; }
    Fl_Button* mute_button() const { return mute_button_; }
    Fl_Button* deafen_button() const { return deafen_button_; }
    Fl_Button* share_button() const { return share_button_; }
    Fl_Button* settings_button() const { return settings_button_; }
    Fl_Button* disconnect_button() const { return disconnect_button_; }
    Fl_Window* popup() const { return popup_.get(); }
    const std::vector<UserRow>& rows() const { return rows_; }

    std::set<std::uint64_t> sharing;
    bool own_sharing = false;
    bool own_muted() const { return own_muted_; }
    bool own_deafened() const { return own_deafened_; }

  private:
    void update_rows(const std::map<std::uint64_t, UserEntry>& users);
    void build_rows(const std::map<std::uint64_t, UserEntry>& users,
                    std::optional<std::uint64_t> own_id);
    void clear_rows();
    void size_list();
    void set_header(std::size_t count);
    void set_own_icon();

    ui::widgets::Flex* panel_ = nullptr;
    Fl_Box* header_ = nullptr;
    Fl_Scroll* scroll_ = nullptr;
    Fl_Pack* user_list_ = nullptr;
    Fl_Box* stats_line_ = nullptr;
    Fl_Box* status_label_ = nullptr;
    Fl_Box* latency_label_ = nullptr;
    Fl_Button* mute_button_ = nullptr;
    Fl_Button* deafen_button_ = nullptr;
    Fl_Button* share_button_ = nullptr;
    Fl_Button* settings_button_ = nullptr;
    Fl_Button* disconnect_button_ = nullptr;
    std::unique_ptr<Fl_Window> popup_;
    std::vector<UserRow> rows_;
    bool own_muted_ = false;
    bool own_deafened_ = false;
};

}  // namespace desktop
