#pragma once

// Installing a downloaded update over the running client: the version and the signature
// checked once more, the archive unpacked into a staging folder of this installation's own,
// the new client renamed over the running executable, a new relay server renamed over the old
// one, the staging folder removed and the archive discarded. Runs on the UI thread; logs under
// "tavrune::ui::update".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace desktop::update {

inline constexpr std::string_view CLIENT_NAME = "tavrune";
inline constexpr std::string_view SERVER_NAME = "dovrel";
inline constexpr std::string_view PLATFORM_WORD = "linux-x64";
inline constexpr std::string_view STAGING_FOLDER_NAME = ".tavrune-update-staging";
// Where a download goes when a file of the archive's or the signature's name already lies
// beside the program: the client's own folder there, under the same names.
inline constexpr std::string_view KEPT_DOWNLOAD_FOLDER_NAME = ".tavrune-update-download";
// Archives larger than this are neither downloaded nor read.
inline constexpr std::uintmax_t MAX_ARCHIVE_BYTES = std::uintmax_t{256} << 20;

// The parent of the executable's path; "." when there is none.
std::filesystem::path program_folder(const std::optional<std::filesystem::path>& executable);
// Holds each installation's own staging folder, "{pid}-{count}"; a link there is refused.
std::filesystem::path staging_folder(const std::filesystem::path& program_folder);
std::filesystem::path kept_download_folder(const std::filesystem::path& program_folder);

// The version an archive was downloaded as, from the name the client gave it:
// "tavrune-v{version}-{PLATFORM_WORD}.zip"; none for any other name.
std::optional<std::string> archive_version(const std::filesystem::path& archive);

// Removes the archive and its signature once they are of no more use (installed, refused, or
// holding no client), as far as they are the client's own download; failures are only logged.
using DiscardArchive = std::function<void()>;

// Everything up to the relaunch. The error is the text for the banner; a failed signature
// check, or an archive without a client, discards the archive. Installations from one program
// folder may run at once: a staging folder left by one that ended is removed, one in use never.
platform::Result<void> install_update(const std::filesystem::path& archive,
                                      const std::filesystem::path& program_folder,
                                      const std::filesystem::path& executable,
                                      const DiscardArchive& discard_archive);

}  // namespace desktop::update
