// Makes an ext4 folder, writes its path and a line feed, and holds it until killed: what the
// test of a killed test's leftovers kills.

#include <unistd.h>

#include <iostream>

#include "ext4_folder.hpp"

int main() {
    const desktop::testing::Ext4Folder folder;
    if (!folder.mounted()) {
        std::cerr << "ext4-folder-holder: " << folder.failure() << '\n';
        return 1;
    }
    std::cout << folder.path().string() << std::endl;
    for (;;) {
        ::pause();
    }
}
