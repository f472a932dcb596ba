#include "version/place_download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/update/install.hpp"
#include "desktop/update/signature.hpp"

namespace desktop {
namespace {

// A folder of that name, not a link to one elsewhere; the errno when there is none.
int make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

platform::Error create_failed(const std::filesystem::path& path, int code) {
    return platform::fail("Failed to create " + path.string() + ": " +
                          std::system_category().message(code));
}

}  // namespace

platform::Result<std::filesystem::path> place_download(PartFile& archive, PartFile& signature,
                                                       const std::filesystem::path& published) {
    // Never over a file there. When the signature's name is taken after the archive's was
    // free, the archive moves on with it, so that the pair stays together.
    if (archive.move_to(published, false) == 0 &&
        signature.move_to(update::signature_path(published), false) == 0) {
        archive.keep();
        signature.keep();
        return published;
    }
    const std::filesystem::path folder = update::kept_download_folder(published.parent_path());
    if (const int failed = make_folder(folder); failed != 0) {
        return create_failed(folder, failed);
    }
    // The client's own names: what lies there is an earlier download of the same version.
    const std::filesystem::path kept = folder / published.filename();
    for (const auto& [part, target] :
         {std::pair{&archive, kept}, std::pair{&signature, update::signature_path(kept)}}) {
        if (const int failed = part->move_to(target, true); failed != 0) {
            return create_failed(target, failed);
        }
    }
    archive.keep();
    signature.keep();
    return kept;
}

}  // namespace desktop
