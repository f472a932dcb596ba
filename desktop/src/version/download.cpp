#include "desktop/update_download.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "desktop/text.hpp"
#include "desktop/thread_start.hpp"
#include "desktop/ui_message.hpp"
#include "desktop/update/extract.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"
#include "log.hpp"
#include "version/download_record.hpp"
#include "version/part_file.hpp"
#include "version/update_request.hpp"

namespace desktop {
namespace {

constexpr std::size_t SIGNATURE_LIMIT = 1024;

std::string system_error_text(int code) {
    return std::system_category().message(code);
}

// Why the transfer was stopped from inside a callback.
enum class Stop { None, Cancelled, Stalled, Status, TooLarge, Create, Write };

// Looks at the cancel flag and at the time since the last byte while a request runs;
// libcurl calls it about once a second even when nothing flows.
struct Watch {
    using Clock = std::chrono::steady_clock;

    const DownloadJob* job = nullptr;
    Clock::time_point last_byte = Clock::now();
    curl_off_t received = 0;
    Stop stop = Stop::None;

    // False when the request must end.
    bool keep_going(curl_off_t now_received) {
        if (job->state->cancelled()) {
            stop = Stop::Cancelled;
            return false;
        }
        const auto now = Clock::now();
        if (now_received != received) {
            received = now_received;
            last_byte = now;
        } else if (now - last_byte >= job->limits.stall) {
            stop = Stop::Stalled;
            return false;
        }
        return true;
    }
};

int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    return static_cast<Watch*>(user)->keep_going(now_received) ? 0 : 1;
}

// Cancel and stall checks for a request.
void watch_request(CURL* h, const DownloadJob& job, Watch& watch) {
    watch.job = &job;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// What is left of the whole download's time for the next request; at least 1 ms, as 0 would
// mean no limit to libcurl.
long ms_left(Watch::Clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Watch::Clock::now()).count();
    return static_cast<long>(std::max<decltype(left)>(left, 1));
}

std::string stall_text(const DownloadJob& job) {
    const auto seconds = std::chrono::duration<double>(job.limits.stall).count();
    return fmt::format("no data for {:g} s", seconds);
}

struct Transfer {
    const DownloadJob* job = nullptr;
    Watch::Clock::time_point deadline;   // of the whole download
    const OpenFolder* folder = nullptr;  // the download's own, where its part file goes
    std::string name;                    // the archive's
    CURL* curl = nullptr;
    PartFile out;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    long status = 0;
    Stop stop = Stop::None;
    int error_code = 0;
    Watch watch;

    // Called once the answer's headers are in: the status decides, then the part file.
    bool begin_body() {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            stop = Stop::Status;
            return false;
        }
        if (total && *total > update::MAX_ARCHIVE_BYTES) {
            stop = Stop::TooLarge;
            return false;
        }
        if (const int code = out.create(*folder, name); code != 0) {
            stop = Stop::Create;
            error_code = code;
            return false;
        }
        return true;
    }
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view LENGTH = "content-length:";
    if (line.starts_with("HTTP/")) {
        transfer.total.reset();  // a new answer, after an interim one
    } else if (starts_with_ignoring_case(line, LENGTH)) {
        transfer.total = parse_content_length(line.substr(LENGTH.size()));
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !transfer.out.is_open() && !transfer.begin_body()) {
            return 0;  // libcurl stops with a write error
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.job->state->cancelled()) {
        transfer.stop = Stop::Cancelled;
        return 0;
    }
    if (!transfer.out.is_open() && !transfer.begin_body()) {
        return 0;
    }
    if (transfer.received + bytes > update::MAX_ARCHIVE_BYTES) {
        transfer.stop = Stop::TooLarge;
        return 0;
    }
    if (const int code = transfer.out.write_all(data, bytes); code != 0) {
        transfer.stop = Stop::Write;
        transfer.error_code = code;
        return 0;
    }
    transfer.received += bytes;
    if (transfer.total && *transfer.total > 0) {
        const float part =
            static_cast<float>(transfer.received) / static_cast<float>(*transfer.total);
        transfer.job->state->set_progress(std::min(part, 1.0F));
    }
    return bytes;
}

DownloadOutcome failed(std::string text) {
    return {DownloadOutcome::Kind::Failed, std::move(text)};
}

// The transfer's result as the error text, or none when the part file holds the whole archive.
std::optional<std::string> fetch_archive(Transfer& transfer, const std::string& url) {
    CurlHandle curl;
    if (!curl.handle) {
        return "Download request failed: cannot create an HTTP client";
    }
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.handle;
    transfer.curl = h;
    configure_update_request(h, transfer.job->source, url, ms_left(transfer.deadline), error);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_READ_SIZE));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    watch_request(h, *transfer.job, transfer.watch);

    const CURLcode code = curl_easy_perform(h);
    if (transfer.stop == Stop::None) {
        transfer.stop = transfer.watch.stop;
    }
    if (transfer.job->state->cancelled()) {
        transfer.stop = Stop::Cancelled;
    }
    // An answer with no body has its part file made only now.
    if (transfer.stop == Stop::None && code == CURLE_OK && !transfer.out.is_open()) {
        transfer.begin_body();
    }
    switch (transfer.stop) {
        case Stop::Cancelled:
            return "Download cancelled";
        case Stop::Stalled:
            return (transfer.out.is_open() ? "Read error: " : "Download request failed: ") +
                   stall_text(*transfer.job);
        case Stop::Status:
            return "Download request failed: HTTP status " + std::to_string(transfer.status);
        case Stop::TooLarge:
            return "Download too large";
        case Stop::Create:
            return "Failed to create " + transfer.out.path().string() + ": " +
                   system_error_text(transfer.error_code);
        case Stop::Write:
            return "Write error: " + system_error_text(transfer.error_code);
        case Stop::None:
            break;
    }
    if (code != CURLE_OK) {
        // Once the body has begun, a broken transfer is a failed read.
        return (transfer.out.is_open() ? "Read error: " : "Download request failed: ") +
               curl_failure(code, error);
    }
    if (const int flushed = transfer.out.flush(); flushed != 0) {
        return "Write error: " + system_error_text(flushed);
    }
    return std::nullopt;
}

struct SignatureBody {
    std::string text;
    bool too_long = false;
};

std::size_t append_signature(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<SignatureBody*>(user);
    const std::size_t bytes = size * count;
    if (body.text.size() + bytes > SIGNATURE_LIMIT) {
        body.too_long = true;
        return 0;
    }
    body.text.append(data, bytes);
    return bytes;
}

// `{url}.sig` saved in the part file for `signature` in `folder`, its text in `text`; the
// whole error text when not. A signature that cannot be fetched is a failed download, named as
// the archive's would be; only one that came and does not verify fails the signature check.
std::optional<std::string> fetch_signature(const DownloadJob& job, const std::string& url,
                                           Watch::Clock::time_point deadline,
                                           const OpenFolder& folder, const std::string& signature,
                                           PartFile& out, std::string& text) {
    const std::string request_failed = "Download request failed: " + signature + ": ";
    CurlHandle curl;
    if (!curl.handle) {
        return request_failed + "cannot create an HTTP client";
    }
    char error[CURL_ERROR_SIZE] = {};
    SignatureBody body;
    Watch watch;
    CURL* h = curl.handle;
    configure_update_request(h, job.source, url + ".sig", ms_left(deadline), error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_signature);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    watch_request(h, job, watch);
    const CURLcode code = curl_easy_perform(h);
    if (job.state->cancelled()) {
        return "Download cancelled";  // the caller sees the flag and reports no failure
    }
    if (watch.stop == Stop::Stalled) {
        return request_failed + stall_text(job);
    }
    if (body.too_long) {
        return "Update signature check failed: " + signature + " is too long";
    }
    if (code != CURLE_OK) {
        return request_failed + curl_failure(code, error);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        return request_failed + "HTTP status " + std::to_string(status);
    }
    if (const int failed = out.create(folder, signature); failed != 0) {
        return "Failed to create " + out.path().string() + ": " + system_error_text(failed);
    }
    int failed = out.write_all(body.text.data(), body.text.size());
    if (failed == 0) {
        failed = out.flush();
    }
    if (failed != 0) {
        return "Write error: " + system_error_text(failed);
    }
    text = std::move(body.text);
    return std::nullopt;
}

// The archive in its part file against the signature as it came; the errors call the signature
// by its own name, which the user can find, and not by its part file's, which is gone by then.
platform::Result<void> check_signature(const std::filesystem::path& archive,
                                       std::string_view signature_text,
                                       const std::string& signature, std::string_view version) {
    const auto key = update::trusted_update_key();
    if (!key) {
        return platform::fail("Update signature check failed: " + key.error().message);
    }
    auto bytes = update::read_update_archive(archive);
    if (!bytes) {
        return platform::fail("Update signature check failed: " + bytes.error().message);
    }
    return update::verify_update_signature(*bytes, signature_text, signature, version, *key);
}

// Neither the archive's name nor its signature's is taken in the folder: the download may go
// there.
bool names_free(const OpenFolder& folder, const std::string& archive) {
    const auto free = [&folder](const std::string& name) {
        struct stat info {};
        return ::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
               errno == ENOENT;
    };
    return free(archive) && free(update::signature_path(archive).string());
}

// The archive and its signature into part files in the download's own folder, checked, then
// moved to their names at `place`; the finished archive's path in `placed`. Whatever stops it,
// the part files go with it.
DownloadOutcome fetch_and_place(const DownloadJob& job, const std::string& url,
                                DownloadRecord& record, DownloadRecord::Place place,
                                std::filesystem::path& placed) {
    spdlog::logger& log = log::update();
    const std::string name = archive_name(url);
    const OpenFolder& own = record.folder(DownloadRecord::Place::OwnFolder);
    Transfer transfer;
    transfer.job = &job;
    // One limit for the archive and its signature together.
    transfer.deadline = Watch::Clock::now() + job.limits.overall;
    transfer.folder = &own;
    transfer.name = name;
    if (auto error = fetch_archive(transfer, url)) {
        if (transfer.stop == Stop::Cancelled) {
            log.info("{}", *error);
            return {DownloadOutcome::Kind::Cancelled, std::move(*error)};
        }
        log.warn("Update download failed: {}", *error);
        return failed(std::move(*error));
    }
    job.state->set_progress(1.0F);

    // Only an archive signed with the trusted key is offered for installation, and only that
    // leaves its part file.
    const std::string signature_name = update::signature_path(name).string();
    PartFile signature;
    std::string signature_text;
    std::optional<std::string> refused;
    if (auto reason = fetch_signature(job, url, transfer.deadline, own, signature_name, signature,
                                      signature_text)) {
        refused = std::move(*reason);
    } else if (auto checked = check_signature(transfer.out.path(), signature_text, signature_name,
                                              job.version);
               !checked) {
        refused = checked.error().message;
    }
    // A cancel while the signature was fetched or checked keeps nothing either.
    if (job.state->cancelled()) {
        log.info("Download cancelled");
        return {DownloadOutcome::Kind::Cancelled, "Download cancelled"};
    }
    if (refused) {
        log.warn("{}", *refused);
        return failed(std::move(*refused));
    }
    auto moved = record.place(transfer.out, signature, place, name);
    if (!moved) {
        log.warn("{}", moved.error().message);
        return failed(moved.error().message);
    }
    placed = std::move(moved).value();
    log.info("Download complete: {}", placed.string());
    return {DownloadOutcome::Kind::Finished, valid_utf8(placed.string())};
}

}  // namespace

std::string archive_url(std::string_view base_url, std::string_view version) {
    return std::string(base_url) + "/tavrune-v" + std::string(version) + "-" +
           std::string(update::PLATFORM_WORD) + ".zip";
}

std::string archive_name(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::optional<std::filesystem::path> discard_downloaded_update(DownloadState& state) {
    auto placed = state.take_placed();
    if (!placed) {
        return std::nullopt;
    }
    placed->record->discard();
    return std::move(placed->archive);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n')) {
        value.remove_suffix(1);
    }
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), total);
    if (error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return total;
}

DownloadOutcome download_update(const DownloadJob& job) {
    spdlog::logger& log = log::update();
    const std::string url = archive_url(job.source.base_url, job.version);
    // The announced version is bound into the signature; an older one is never fetched.
    if (auto newer = update::require_newer_version(job.version); !newer) {
        log.warn("{}", newer.error().message);
        return failed(newer.error().message);
    }
    auto record = DownloadRecord::create(job.folder);
    if (!record) {
        log.warn("Update download failed: {}", record.error().message);
        return failed(record.error().message);
    }
    auto own = std::make_shared<DownloadRecord>(std::move(record).value());
    const std::string name = archive_name(url);
    // Another client's download meaning to go beside the program takes its names as surely as
    // a file there does.
    auto place = DownloadRecord::Place::OwnFolder;
    if (own->claim_beside(name)) {
        if (names_free(own->folder(DownloadRecord::Place::BesideTheProgram), name)) {
            place = DownloadRecord::Place::BesideTheProgram;
        } else {
            own->release_claim();
        }
    }
    // Where the bytes go now; where they are placed is known once they are.
    log.info("Downloading {} → {}", url,
             own->path(DownloadRecord::Place::OwnFolder, part_name(name)).string());

    std::filesystem::path placed;
    DownloadOutcome outcome = fetch_and_place(job, url, *own, place, placed);
    own->release_claim();
    if (outcome.kind == DownloadOutcome::Kind::Finished) {
        job.state->placed({std::move(placed), std::move(own)});
    } else {
        own->discard();
    }
    return outcome;
}

void post_download_outcome(const DownloadOutcome& outcome) {
    switch (outcome.kind) {
        case DownloadOutcome::Kind::Finished:
            post_ui_message(UiMessage::DownloadFinished{outcome.text});
            break;
        case DownloadOutcome::Kind::Failed:
            post_ui_message(UiMessage::DownloadFailed{outcome.text});
            break;
        case DownloadOutcome::Kind::Cancelled:
            break;
    }
}

void start_download(DownloadJob job) {
    auto thread = start_thread("download-update", [job = std::move(job)] {
        pthread_setname_np(pthread_self(), "download-update");
        post_download_outcome(download_update(job));
    });
    if (!thread) {
        log::update().warn("Failed to start the download: {}", thread.error().message);
        // Short enough for the failed dialog's one line.
        post_ui_message(UiMessage::DownloadFailed{"Failed to start the download: " +
                                                  system_error_text(thread.error().os_code)});
        return;
    }
    thread->detach();
}

}  // namespace desktop
