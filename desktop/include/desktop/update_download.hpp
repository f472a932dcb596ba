#pragma once

// The update archive's download on the "download-update" thread, and what it shares with the
// download window. Logs under "tavrune::ui::update".

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/version.hpp"

namespace desktop {

inline constexpr std::size_t DOWNLOAD_READ_SIZE = 16384;

// A slow link may take its time; a silent one may not. Each request (archive and signature)
// ends when no byte of it arrives for `stall`; the whole download, both requests, ends once it
// has run for `overall`. The size is bounded by update::MAX_ARCHIVE_BYTES.
struct DownloadLimits {
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    std::chrono::milliseconds overall{std::chrono::minutes(30)};
};

// "{base}/tavrune-v{version}-linux-x64.zip", the version exactly as the server announced it.
std::string archive_url(std::string_view base_url, std::string_view version);
// The text after the address's last '/'.
std::string archive_name(std::string_view url);

// A Content-Length value counts when it is an optional '+' and decimal digits within 64 bits
// (blanks around it are the header's own); anything else leaves the total unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// What one download wrote and where (version/download_record.hpp): its own files are the only
// ones it ever removes.
class DownloadRecord;

// A finished download: the archive's path and the record that holds it and its signature.
struct PlacedDownload {
    std::filesystem::path archive;
    std::shared_ptr<DownloadRecord> record;
};

// Written by the download thread, read by the window; set by Cancel and the close request.
class DownloadState {
  public:
    float progress() const { return std::bit_cast<float>(progress_bits_.load()); }
    void set_progress(float value) { progress_bits_.store(std::bit_cast<std::uint32_t>(value)); }
    bool cancelled() const { return cancel_.load(); }
    void cancel() { cancel_.store(true); }

    // The archive the download wrote, whole and checked, with its signature beside it, and
    // nobody removed since: what a declined or installed update removes. Taking it clears it,
    // so that it is removed once.
    void placed(PlacedDownload download) {
        const std::lock_guard hold(mutex_);
        placed_ = std::move(download);
    }
    std::optional<PlacedDownload> take_placed() {
        const std::lock_guard hold(mutex_);
        return std::exchange(placed_, std::nullopt);
    }

  private:
    std::atomic<std::uint32_t> progress_bits_{std::bit_cast<std::uint32_t>(0.0F)};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::optional<PlacedDownload> placed_;
};

struct DownloadJob {
    UpdateSource source;
    std::string version;
    std::filesystem::path folder;  // where the archive file goes: the program folder
    std::shared_ptr<DownloadState> state = std::make_shared<DownloadState>();
    DownloadLimits limits{};
};

// Deletes the archive and its signature file that the download wrote, once nobody is going to
// install them or they are installed, with the download's own folder; a file the download did
// not write stays, whatever its name, also one that has taken the name of the download's own.
// The archive's path, if there was one.
std::optional<std::filesystem::path> discard_downloaded_update(DownloadState& state);

// What the App keeps of its download: the state the thread writes.
struct UpdateDownload {
    std::shared_ptr<DownloadState> state;
};

struct DownloadOutcome {
    enum class Kind { Finished, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;  // the archive path when finished, the error text when failed
};

// The whole download on the calling thread, in a folder of its own in the client's download
// folder update::KEPT_DOWNLOAD_FOLDER_NAME beside the program: the archive and its signature
// into part files there (".{archive}.tavrune-part", ".{archive}.sig.tavrune-part"), the
// signature check, then the archive's names for both beside the program where neither name was
// taken when it started, else the same names in its own folder; a file the client did not
// write is never replaced. What earlier runs left goes first: their part files, and the
// downloads of clients that ended without installing or declining them. A download that does
// not finish (failed, cancelled also while the signature is fetched, oversized above
// update::MAX_ARCHIVE_BYTES, or unsigned) removes what it wrote. A finished one's text is the
// archive's path.
DownloadOutcome download_update(const DownloadJob& job);

// DownloadFinished or DownloadFailed for the outcome; nothing after a cancel (the window
// posted DownloadCancelled itself).
void post_download_outcome(const DownloadOutcome& outcome);

// Runs the download on the detached "download-update" thread. When that thread cannot be
// started, DownloadFailed with the reason is posted at once.
void start_download(DownloadJob job);

}  // namespace desktop
