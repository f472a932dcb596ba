#pragma once

// The descriptors above the standard three that the process was started with (under
// scripts/run, its folder's lock and its share of the local relay), noted at start before it
// opens any of its own, so that the new version an update starts holds exactly those too.

#include <vector>

namespace desktop::update {

// Notes every descriptor open now, above 2, that would survive an exec; main calls it first.
void note_inherited_descriptors();

// The noted descriptors that still name the file they named then, in ascending order.
std::vector<int> inherited_descriptors();

// Every descriptor above 2 that is open now, in ascending order.
std::vector<int> open_descriptors();

}  // namespace desktop::update
