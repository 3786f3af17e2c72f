// The section `links` of config.json: a plant's links by name, each a TCP address or a serial line
// with its modules, checked whole at the start so that a run never records half a plant by
// mistake.
#include <fmt/core.h>

#include <algorithm>

#include "settings/lookup.h"
#include "text/text.h"

namespace {

constexpr std::string_view links_key = "links";
constexpr std::array<std::string_view, 4> link_keys = {"tcp_settings", "rtu_settings", "modules", "period_seconds"};

// The connection of the link at `path`: exactly one of its tcp_settings and rtu_settings.
void read_connection(const nlohmann::json& config, const std::string& path, link_settings& link) {
  const nlohmann::json& entry = lookup_object(config, path);
  const bool tcp = entry.contains("tcp_settings");
  if (tcp == entry.contains("rtu_settings")) {
    fail_setting(path, "у связи должен быть ровно один из разделов tcp_settings и rtu_settings");
  }
  if (tcp) {
    link.tcp = read_tcp(config, path);
  } else {
    link.rtu = read_rtu(config, path);
  }
}

link_settings read_link(const nlohmann::json& config, const std::string& name) {
  const std::string path = fmt::format("{}/{}", links_key, name);
  if (!is_link_name(name)) {
    fail_setting(links_key, fmt::format("имя связи {} не подходит: от 1 до 32 латинских букв, цифр, «_» и «-»",
                                        quote_value(name)));
  }
  for (const auto& [key, value] : lookup_object(config, path).items()) {
    if (std::find(link_keys.begin(), link_keys.end(), key) == link_keys.end()) {
      fail_setting(path, fmt::format("неизвестный ключ {}; у связи бывают tcp_settings или rtu_settings, modules и "
                                     "period_seconds",
                                     quote_value(key)));
    }
  }
  link_settings link;
  read_connection(config, path, link);
  const std::string modules_path = path + "/modules";
  link.modules = read_modules(config, modules_path);
  if (link.modules.empty()) fail_setting(modules_path, "у связи нет ни одного модуля");
  if (link.modules.size() > link_modules_max) {
    fail_setting(modules_path, fmt::format("не больше {} модулей на одной связи, указано {}", link_modules_max,
                                           link.modules.size()));
  }
  const std::string period_path = path + "/period_seconds";
  if (has_value(config, period_path)) {
    link.period_seconds = static_cast<int>(lookup_integer(config, period_path, 0, KALMENO_PERIOD_MAX));
  }
  return link;
}

// The place a link's connection takes: one serial port, or one address and port.
std::string place_of(const link_settings& link) {
  return link.tcp ? fmt::format("адрес {}:{}", link.tcp->address, link.tcp->port)
                  : fmt::format("порт {}", quote_value(link.rtu->serial_port));
}

// Refuses two links that take one place: a serial port opens once, and two links to one address
// and port would record the same modules twice.
void refuse_shared_places(const std::map<std::string, link_settings>& links) {
  std::map<std::string, std::string> taken;
  for (const auto& [name, link] : links) {
    const auto [first, added] = taken.emplace(place_of(link), name);
    if (added) continue;
    fail_setting(fmt::format("{}/{}", links_key, name),
                 fmt::format("{} уже занят связью {}: у каждой связи свой порт или свой адрес", place_of(link),
                             first->second));
  }
}

}  // namespace

bool is_link_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::map<std::string, link_settings> read_links(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains(std::string(links_key))) return {};
  const nlohmann::json& section = lookup_object(config, links_key);
  if (section.size() > links_max) {
    fail_setting(links_key, fmt::format("не больше {} связей, указано {}", links_max, section.size()));
  }
  std::map<std::string, link_settings> links;
  for (const auto& [name, entry] : section.items()) links[name] = read_link(config, name);
  refuse_shared_places(links);
  return links;
}

std::vector<std::pair<std::string, link_settings>> chosen_links(const configuration& config,
                                                                const std::vector<std::string>& names) {
  const std::map<std::string, link_settings>& links = use(config.links);
  if (links.empty()) throw settings_error("config.json: links: нет такого ключа или в разделе нет ни одной связи");
  if (names.empty()) return {links.begin(), links.end()};
  std::vector<std::pair<std::string, link_settings>> chosen;
  for (const std::string& name : names) {
    const auto found = links.find(name);
    if (found == links.end()) {
      throw settings_error(fmt::format("config.json: links: нет связи {}", quote_value(name)));
    }
    chosen.emplace_back(*found);
  }
  return chosen;
}

configuration as_seen_by_link(const configuration& config, const std::string& name) {
  const std::vector<std::pair<std::string, link_settings>> found = chosen_links(config, {name});
  const link_settings& link = found.front().second;
  configuration seen = config;
  seen.tcp = link.tcp ? setting<tcp_settings>{link.tcp, {}} : setting<tcp_settings>{{}, "config.json: связь TCP не задана"};
  seen.rtu = link.rtu ? setting<rtu_settings>{link.rtu, {}} : setting<rtu_settings>{{}, "config.json: связь RTU не задана"};
  return seen;
}
