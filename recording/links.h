// The recording of a plant: several links at once, each link's recording on a thread of its own,
// so that a link that is slow, silent or gone never delays another's grid. The links share the
// outputs' publishing and page, which their own locks guard.
#pragma once

#include <string>
#include <vector>

#include "recording/recording.h"

// One link of a plant's recording: its name, and its recording's plan and world.
struct link_recording {
  std::string name;
  recording_plan plan;
  recording_world world;
};

// Records every link of `links` at once, until each has ended: by the operator's stop (Ctrl+C or
// SIGTERM ends them all, each in order), or by a failure that ends its recording, said with the
// link's name on `say` while the others go on. Whether any link ended on a failure.
bool record_links(const std::vector<link_recording>& links, const say_function& say);
