#pragma once

// The script's voice commands, for a probe run with --voice.

#include <vector>

#include "script.hpp"

namespace client_probe {

std::vector<ScriptCommand> voice_script_commands();

}  // namespace client_probe
