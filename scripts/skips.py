# What scripts/test and scripts/process-faults read alike: the tests that may skip
# (scripts/may-skip), the tests that a user who is not root cannot run here, and the tests' XML
# reports, whatever bytes a test wrote into them.
#
# Usage, for scripts/test:
#   python3 scripts/skips.py check REPORT [PROGRAM]
#     Says each skip in the report that scripts/may-skip lists, and fails naming the others; the
#     report is CTest's JUnit file, or with a PROGRAM name, gtest's own report of that program.
#   python3 scripts/skips.py unrunnable BUILD_DIR
#     "name<TAB>what it needs and how to get it", one a line, for each test of the build that
#     this user cannot run here; nothing as root, who can run them all.
import fnmatch
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as xml

HERE = os.path.dirname(os.path.realpath(__file__))

# The characters that XML 1.0 allows; a test's output may hold any other.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")

# What the tests need beyond what every user has, and how to get it: the tests that run on a
# network of their own (their command starts with cmake/own-network), and by their CTest names,
# those on an ext4 of their own (desktop/tests/ext4_folder.hpp), those of real-time scheduling
# and those that only root can run.
USER_NAMESPACES = ("a user namespace with a network of its own (cmake/own-network): run as root, "
                   "or let users make user namespaces (sysctl kernel.unprivileged_userns_clone=1 "
                   "and user.max_user_namespaces above 0)")
# Tests of cmake/own-network itself, which they run, and those that hide /tmp/.X11-unix from a
# user in a mount namespace.
NAMESPACE_TESTS = [
    "spawn_tests.OwnNetwork.AnXServerInsideLeavesTheMachinesSocketFolderAlone",
    "spawn_tests.TestWrappers.AListingRunsTheProgramAsItIsWithoutTheXSocketFolder",
    "spawn_tests.TestScript.AUserWithoutTheXSocketFolderIsToldBeforeTheBuild",
]
FUSE = ("an ext4 of its own through fuse2fs: run as root, or make /dev/fuse usable by this user "
        "(e.g. chmod 0666 /dev/fuse)")
FUSE_TESTS = ["desktop_e2e_tests.FreedInode.NotNowKeepsTheUsersCopyOfTheArchive",
              "desktop_e2e_tests.Ext4FolderTest.*"]
REALTIME = ("real-time scheduling (SCHED_FIFO): run as root, or give this user a real-time "
            "priority limit (e.g. \"USER - rtprio 99\" in /etc/security/limits.conf)")
REALTIME_TESTS = ["audio_tests.ProAudio.APlaybackWorkerRunsWhileACaptureWorkerComputes",
                  "platform_pulse_tests.PulseHost.StreamCallbacksRunAboveTheAudioWorkers"]
# The tests that only root runs, with what they need root for.
ROOT_TESTS = {
    "desktop_tests.RefusedDownloadFolderTest.AnotherUsersDownloadFolderIsRefusedBeforeAnyCleanUp":
        "root, to give a folder to another user (chown): run as root",
    "desktop_own_network_tests.RunScript.AnotherUsersRelayIsNeitherSharedNorWrittenInto":
        "root, to run a relay as another user: run as root",
    "desktop_own_network_tests.RunScript.ARelayIsAScriptsOwnOnlyWhenItAndItsFolderAreBothThisUsers":
        "root, to give a folder to another user and run a relay as one: run as root",
    "desktop_own_network_tests.RunScript.ARelayFolderOfAnotherUsersIsRefused":
        "root, to give a folder to another user (chown): run as root",
    "desktop_e2e_tests.FreedInode.TheNextRunKeepsTheUsersCopyOfALeftArchive":
        "files with a birth time on an ext4 of its own, a loop mount (fuse2fs gives none): run as "
        "root",
}


# "program.Suite.Test": why it may skip, from scripts/may-skip; a last line without a line feed
# counts as the others do.
def may_skip():
    with open(os.path.join(HERE, "may-skip"), encoding="utf-8", errors="replace") as listing:
        lines = [line.split(None, 1) for line in listing if line.strip()[:1] not in ("", "#")]
    return {words[0]: words[1].strip() if len(words) > 1 else "" for words in lines}


# The report's root element, or what makes it unreadable (an exception). Bytes that are not
# UTF-8 and characters that XML forbids are read as U+FFFD.
def report(path):
    with open(path, "rb") as file:
        text = file.read().decode("utf-8", errors="replace")
    text = re.sub(r"^<\?xml[^>]*\?>", "", text.lstrip())
    try:
        return xml.fromstring(NOT_XML.sub("\ufffd", text))
    except xml.ParseError as error:
        return error


# Each test that the report shows skipped or disabled (DISABLED_, which never runs), with the
# first line of its reason: (name, reason).
def skipped_tests(root, program=None):
    found = []
    for case in root.iter("testcase"):
        if program is None:
            name = case.get("name")
            lines = (case.findtext("system-out") or "").splitlines()
            reasons = [after for line, after in zip(lines, lines[1:]) if line.endswith(": Skipped")]
        else:
            name = f"{program}.{case.get('classname')}.{case.get('name')}"
            skipped = case.find("skipped")
            message = skipped.get("message", "") if skipped is not None else ""
            reasons = [line for line in message.splitlines()[1:] if line]
        if case.get("status") == "disabled" or (program and case.get("status") == "notrun"):
            found.append((name, "disabled"))
        elif case.get("status") == "notrun" or (program and case.get("result") == "skipped"):
            found.append((name, reasons[0] if reasons else "no reason given"))
    return found


def check(path, program=None):
    root = report(path)
    if isinstance(root, Exception):
        sys.exit(f"test: the report {path} cannot be read: {root}")
    listed, unlisted = may_skip(), []
    for name, reason in skipped_tests(root, program):
        if name in listed:
            print(f"test: {name} skipped ({reason}), as it may here: {listed[name]}")
        else:
            unlisted.append(f"{name}: {reason}")
    if unlisted:
        print("test: these tests skipped, which they may not do here:", file=sys.stderr)
        print("".join(f"  {line}\n" for line in unlisted), end="", file=sys.stderr)
        sys.exit(1)


def user_namespaces_work():
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


# The programs that desktop/tests/ext4_folder.hpp starts as a user, found where it finds them
# (tools/test-support/include/e2e/find_program.hpp).
def fuse_works():
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin"
    found = [any(os.access(os.path.join(folder, program), os.X_OK)
                 for folder in path.split(":") if folder)
             for program in ("mkfs.ext4", "fuse2fs", "fusermount")]
    return all(found) and os.access("/dev/fuse", os.R_OK | os.W_OK)


# The highest of the real-time priorities that the tests' threads take, as the code has them.
def highest_realtime_priority():
    path = os.path.join(HERE, "..", "platform", "include", "platform", "realtime.hpp")
    try:
        with open(path, encoding="utf-8") as header:
            priorities = re.findall(r"constexpr int k\w+Priority = (\d+);", header.read())
    except OSError as error:
        sys.exit(f"skips.py: the tests' real-time priorities cannot be read: {error}")
    if not priorities:
        sys.exit(f"skips.py: {path} names no real-time priority")
    return max(map(int, priorities))


# Taken for a moment by this process, which may always go back to the normal policy.
def realtime_works():
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(highest_realtime_priority()))
    except OSError:
        return False
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    return True


def unrunnable(build):
    if os.geteuid() == 0:
        return
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                             text=True, check=True).stdout
    namespaces, fuse, realtime = user_namespaces_work(), fuse_works(), realtime_works()
    for test in json.loads(listing)["tests"]:
        command, name = test.get("command") or [""], test["name"]
        if not namespaces and (command[0].endswith("/cmake/own-network") or
                               name in NAMESPACE_TESTS):
            print(name, USER_NAMESPACES, sep="\t")
        elif not fuse and any(fnmatch.fnmatchcase(name, tests) for tests in FUSE_TESTS):
            print(name, FUSE, sep="\t")
        elif not realtime and name in REALTIME_TESTS:
            print(name, REALTIME, sep="\t")
        elif name in ROOT_TESTS:
            print(name, ROOT_TESTS[name], sep="\t")


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "check":
        check(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "unrunnable":
        unrunnable(sys.argv[2])
    else:
        sys.exit("usage: scripts/skips.py check REPORT [PROGRAM] | unrunnable BUILD_DIR")
