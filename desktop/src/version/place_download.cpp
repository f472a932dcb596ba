#include "version/place_download.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "desktop/update/signature.hpp"

namespace desktop {
namespace {

platform::Error create_failed(const std::filesystem::path& path, int code) {
    return platform::fail("Failed to create " + path.string() + ": " +
                          std::system_category().message(code));
}

// Recorded, then moved, never over a file there; the errno, and the path it failed at.
int move_recorded(PartFile& part, DownloadRecord& record, DownloadRecord::Place place,
                  const std::string& name, std::filesystem::path& target) {
    target = record.path(place, name);
    const auto file = part.identity();
    if (!file) {
        return EBADF;
    }
    if (const int failed = record.add(place, name, *file); failed != 0) {
        return failed;
    }
    return part.move_to(target, false);
}

}  // namespace

platform::Result<std::filesystem::path> place_download(PartFile& archive, PartFile& signature,
                                                       DownloadRecord& record,
                                                       DownloadRecord::Place place,
                                                       const std::string& name) {
    const std::string signature_name = update::signature_path(name).string();
    std::filesystem::path target;
    // When the signature's name is taken after the archive's was free, the archive moves on
    // with it, so that the pair stays together.
    if (place == DownloadRecord::Place::BesideTheProgram &&
        move_recorded(archive, record, place, name, target) == 0 &&
        move_recorded(signature, record, place, signature_name, target) == 0) {
        archive.keep();
        signature.keep();
        return record.path(place, name);
    }
    for (const auto& [part, part_name] :
         {std::pair{&archive, name}, std::pair{&signature, signature_name}}) {
        if (const int failed =
                move_recorded(*part, record, DownloadRecord::Place::OwnFolder, part_name, target);
            failed != 0) {
            return create_failed(target, failed);
        }
    }
    archive.keep();
    signature.keep();
    return record.path(DownloadRecord::Place::OwnFolder, name);
}

}  // namespace desktop
