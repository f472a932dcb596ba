/*
 * Passes the command line to server_main and returns its result as the exit status.
 */
#include "startup.hpp"

int main(int argc, char** argv) {
    return server::server_main(argc, argv);
}
