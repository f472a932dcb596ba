#pragma once

// The update archive's download on the "download-update" thread, and what it shares with the
// download window. Logs under "tavrune::ui::update".

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/version.hpp"

namespace desktop {

inline constexpr std::size_t DOWNLOAD_READ_SIZE = 16384;

// A slow link may take its time; a silent one may not. Each request (archive and signature)
// ends when no byte of it arrives for `stall`, or when it has run for `overall`; the size is
// bounded by update::MAX_ARCHIVE_BYTES.
struct DownloadLimits {
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    std::chrono::milliseconds overall{std::chrono::minutes(30)};
};

// "{base}/tavrune-v{version}-linux-x64.zip", the version exactly as the server announced it.
std::string archive_url(std::string_view base_url, std::string_view version);
// The text after the address's last '/'.
std::string archive_name(std::string_view url);

// Deletes a downloaded archive and its signature file, which nobody is going to install.
void discard_downloaded_update(const std::filesystem::path& archive);

// A Content-Length value counts when it is an optional '+' and decimal digits within 64 bits
// (blanks around it are the header's own); anything else leaves the total unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Written by the download thread, read by the window; set by Cancel and the close request.
class DownloadState {
  public:
    float progress() const { return std::bit_cast<float>(progress_bits_.load()); }
    void set_progress(float value) { progress_bits_.store(std::bit_cast<std::uint32_t>(value)); }
    bool cancelled() const { return cancel_.load(); }
    void cancel() { cancel_.store(true); }

  private:
    std::atomic<std::uint32_t> progress_bits_{std::bit_cast<std::uint32_t>(0.0F)};
    std::atomic<bool> cancel_{false};
};

struct DownloadJob {
    UpdateSource source;
    std::string version;
    std::filesystem::path folder;  // where the archive file goes: the program folder
    std::shared_ptr<DownloadState> state = std::make_shared<DownloadState>();
    DownloadLimits limits{};
};

struct DownloadOutcome {
    enum class Kind { Finished, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;  // the archive path when finished, the error text when failed
};

// The whole download on the calling thread: archive file, its signature file beside it, and
// the signature check. A cancelled (also while the signature is fetched), oversized (above
// update::MAX_ARCHIVE_BYTES) or unsigned download leaves neither file behind.
DownloadOutcome download_update(const DownloadJob& job);

// DownloadFinished or DownloadFailed for the outcome; nothing after a cancel (the window
// posted DownloadCancelled itself).
void post_download_outcome(const DownloadOutcome& outcome);

// Runs the download on the detached "download-update" thread. When that thread cannot be
// started, DownloadFailed with the reason is posted at once.
void start_download(DownloadJob job);

}  // namespace desktop
