#pragma once

// A command run by a user who is not root (uid 65534 of a user namespace of its own, also when
// the test runs as root) on a /tmp of its own that has no /tmp/.X11-unix, as a machine that no
// X server has run on: whatever the machine's /tmp holds, the command sees only `kept` there,
// the test's own folder, as it is. Needs user namespaces.

#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string> as_a_user_without_x_socket_folder(
    const std::filesystem::path& kept, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"unshare",   "--user", "--map-root-user",
                                     "--mount",   "sh",     "-c",
                                     R"sh(set -e
kept=$1
shift
mkdir -p "$kept/.tmp"
mount -t tmpfs -o mode=1777 tmpfs "$kept/.tmp"
case $kept in
/tmp/*)
  mkdir -p "$kept/.tmp/${kept#/tmp/}"
  mount --bind "$kept" "$kept/.tmp/${kept#/tmp/}"
  ;;
esac
mount --rbind "$kept/.tmp" /tmp
exec unshare --user --map-user=65534 --map-group=65534 "$@"
)sh", "sh",     kept.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}
