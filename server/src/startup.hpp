#pragma once

namespace server {

// dovrel's whole life: start-up, then the main loop. Returns only when start-up fails (or
// the command line asked for help or the version), with the process exit status.
int server_main(int argc, const char* const* argv);

}  // namespace server
