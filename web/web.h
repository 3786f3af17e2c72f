// The page of a running recording and its /metrics: a server of its own (cpp-httplib) on threads
// of its own, never in the recording's way. The recording tells it what happened through its
// output (recording/web_output.cpp); the server reads only that view, under its mutex. Read-only:
// nothing a browser sends changes the recording, the module or a file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "results/writer.h"
#include "settings/settings.h"
#include "web/view.h"

// How long the server waits before it tries again to listen on an address it could not have.
inline constexpr std::chrono::seconds listen_retry{10};

struct web_window;
// Stops the server (every open page's stream ends) and joins its thread.
struct web_window_closer {
  void operator()(web_window* window) const;
};
using web_window_ptr = std::unique_ptr<web_window, web_window_closer>;

// The page for the modules `units` at the address of `settings`, with a line to `say` naming the
// address to open (and, for an address other than loopback, that the page is reachable from the
// network). An address that cannot be had (in use, TLS files that cannot be used) is one line, and
// the server tries again every `retry`; the recording goes on.
web_window_ptr open_web_window(const web_settings& settings, const std::vector<module>& units, const say_function& say,
                               std::chrono::milliseconds retry = listen_retry);

// The page from config.json's web_settings, or null when it has none. A web_settings that cannot
// be used throws settings_error, naming its key; when `keep_going` (a recording that keeps going)
// it is said on a line instead, and the recording goes on without the page (as it does when
// config.json cannot be read at all: the recording says that itself).
web_window_ptr open_web_window(const std::vector<module>& units, bool keep_going, const say_function& say);

// What the recording of `unit` tells the page, from the recording's thread.
void show_begin(web_window& window, const module& unit, const column_titles& titles, const std::string& file);
void show_cycle(web_window& window, const module& unit, const cycle_record& record);
void show_end(web_window& window, const module& unit, bool failed);

// The broker of `unit`'s records as it now stands.
void show_broker(web_window& window, const module& unit, const broker_view& broker);

// The lines the server has for the person since it was last asked (an address it could not have,
// then had).
std::vector<std::string> take_window_lines(web_window& window);

// The address the page is served at, "http://127.0.0.1:8470/" (https:// with TLS); the port the
// server really listens on when the settings give 0.
std::string window_address(const web_window& window);
