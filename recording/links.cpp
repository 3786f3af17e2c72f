#include "recording/links.h"

#include <fmt/core.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "text/text.h"

namespace {

// One link's recording to its end; whether it ended on a failure (said), not the operator's stop.
bool record_link(const link_recording& link, const say_function& say) {
  try {
    record_modules(link.plan, link.world);
  } catch (const operator_interrupt&) {
    return false;
  } catch (const std::exception& e) {
    if (interrupt_requested()) return false;
    say(fmt::format("связь {}: запись этой связи прервана: {}; остальные связи продолжают запись.", link.name,
                    describe(e)));
    return true;
  }
  // The recording returns only when it failed; its lines said why.
  if (interrupt_requested()) return false;
  say(fmt::format("связь {}: запись этой связи завершена из-за сбоя; остальные связи продолжают запись.", link.name));
  return true;
}

}  // namespace

bool record_links(const std::vector<link_recording>& links, const say_function& say) {
  remove_recording_leftovers();
  std::atomic<bool> any_failed = false;
  {
    std::vector<std::jthread> threads;
    threads.reserve(links.size());
    for (const link_recording& link : links) {
      threads.emplace_back([&link, &say, &any_failed] {
        if (record_link(link, say)) any_failed = true;
      });
    }
  }
  return any_failed;
}
