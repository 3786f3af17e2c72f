// The page of a running recording: web_settings refused as it should be, the view as JSON and as
// Prometheus text, the chart's history at the chart's width and record by record (read from a real
// results file), and the server itself on loopback: what it answers, what it refuses, a login, an
// address it cannot have, the stream of events.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "results/writer.h"
#include "settings/lookup.h"
#include "support.h"
#include "web/files.h"
#include "web/history.h"
#include "web/view.h"
#include "web/web.h"

namespace {

std::string refusal_of(const nlohmann::json& section) {
  return failure_of([&] { read_web_settings({{"web_settings", section}}); });
}

TEST(WebSettings, TheAddressIsReadAndLoopbackKnown) {
  const struct {
    const char* listen;
    std::string address;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8470", "127.0.0.1", 8470, true},
      {"127.0.0.2:1", "127.0.0.2", 1, true},
      {"[::1]:8470", "::1", 8470, true},
      {"[0:0:0:0:0:0:0:1]:8470", "0:0:0:0:0:0:0:1", 8470, true},
      {"[::ffff:127.0.0.1]:8470", "::ffff:127.0.0.1", 8470, true},
      {"0.0.0.0:80", "0.0.0.0", 80, false},
      {"192.168.10.5:65535", "192.168.10.5", 65535, false},
      {"[::]:8470", "::", 8470, false},
  };
  for (const auto& each : cases) {
    const std::optional<web_settings> settings = read_web_settings({{"web_settings", {{"listen", each.listen}}}});
    ASSERT_TRUE(settings) << each.listen;
    EXPECT_EQ(settings->address, each.address) << each.listen;
    EXPECT_EQ(settings->port, each.port) << each.listen;
    EXPECT_EQ(settings->loopback, each.loopback) << each.listen;
  }
  EXPECT_FALSE(read_web_settings({{"mqtt_settings", {{"url", "mqtt://x"}}}}));
}

TEST(WebSettings, WhatCannotBeUsedIsRefusedNamingItsKeyAndNeverShowingThePassword) {
  const temp_dir dir = make_temp_dir();
  write_file(*dir / "server.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  write_file(*dir / "server.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  write_file(*dir / "locked.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\n-----END ENCRYPTED PRIVATE KEY-----\n");
  write_file(*dir / "locked-rsa.key",
             "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nMIIE\n"
             "-----END RSA PRIVATE KEY-----\n");
  const std::string cert = (*dir / "server.crt").string();
  const std::string key = (*dir / "server.key").string();
  const struct {
    nlohmann::json section;
    std::string refusal;
  } cases[] = {
      {{{"listen", "localhost:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "127.0.0.1"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "127.0.0.1:0"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "127.0.0.1:65536"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "256.0.0.1:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "127.0.0.01:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "::1:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "[::1%eth0]:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "[127.0.0.1]:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", "1::2::3:8470"}}, "config.json: web_settings/listen: должно быть вида адрес:порт"},
      {{{"listen", 8470}}, "config.json: web_settings/listen:"},
      {{{"port", 8470}}, "config.json: web_settings/listen: нет такого ключа"},
      {{{"listen", "127.0.0.1:8470"}, {"username", "operator"}, {"password", "s3cret-pass"}},
       "config.json: web_settings/password: пароль передаётся только по TLS"},
      {{{"listen", "127.0.0.1:8470"}, {"password", "s3cret-pass"}, {"cert_file", cert}, {"key_file", key}},
       "config.json: web_settings/username: имя и пароль указываются вместе"},
      {{{"listen", "127.0.0.1:8470"}, {"username", "operator"}, {"cert_file", cert}, {"key_file", key}},
       "config.json: web_settings/password: имя и пароль указываются вместе"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", cert}}, "config.json: web_settings/key_file: для TLS нужны оба файла"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", key}, {"key_file", key}},
       "config.json: web_settings/cert_file: это не сертификат в формате PEM"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", cert}, {"key_file", cert}},
       "config.json: web_settings/key_file: это не закрытый ключ в формате PEM"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", cert}, {"key_file", (*dir / "locked.key").string()}},
       "config.json: web_settings/key_file: ключ зашифрован паролем, а программа пароль ключа не спрашивает"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", cert}, {"key_file", (*dir / "locked-rsa.key").string()}},
       "config.json: web_settings/key_file: ключ зашифрован паролем, а программа пароль ключа не спрашивает"},
      {{{"listen", "127.0.0.1:8470"}, {"cert_file", (*dir / "none.crt").string()}, {"key_file", key}},
       "config.json: web_settings/cert_file: нет такого файла"},
      {{{"listen", "127.0.0.1:8470"}, {"username", "operator"}, {"password", 12345}},
       "config.json: web_settings/password: должно быть текстом в кавычках"},
  };
  for (const auto& each : cases) {
    const std::string refusal = refusal_of(each.section);
    EXPECT_TRUE(refusal.starts_with(each.refusal)) << each.section.dump() << "\n" << refusal;
    EXPECT_EQ(refusal.find("s3cret"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("12345"), std::string::npos) << refusal;
  }
  const std::optional<web_settings> secure = read_web_settings(
      {{"web_settings",
        {{"listen", "0.0.0.0:8443"}, {"username", "operator"}, {"password", "pw"}, {"cert_file", cert}, {"key_file", key}}}});
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->password, "pw");
}

// A cycle at 2025-01-31 14:05:`second` with the values and currents given.
cycle cycle_at(int second, channel_values values, currents measured = {12.5, 4.0, 20.0},
               channel_statuses statuses = {}) {
  cycle reading;
  reading.time.tm_sec = second;
  reading.time.tm_min = 5;
  reading.time.tm_hour = 14;
  reading.time.tm_mday = 31;
  reading.time.tm_mon = 0;
  reading.time.tm_year = 125;
  reading.values = values;
  reading.measured = measured;
  reading.status = statuses;
  return reading;
}

const column_titles titles{"Date Time", "Ch1: Температура, °C", "Ch2: Давление, кПа", "Ch3: Расход, м³/ч"};

TEST(WebView, TheViewIsTheNewestRecordAsTheFileHoldsItAndTheCountsOfTheRun) {
  window_view view = waiting_view({{1, true, true}, {5, true, true}});
  view_begin(view, {5}, titles, "results_2025-01-31_14-05-00_id5.csv", 1000);
  view_cycle(view, {5}, make_cycle_record(cycle_at(1, {53.125, 0.1, std::nullopt}, {12.5, 3.5, std::nullopt},
                               {channel_status::ok, channel_status::fault_low, channel_status::none}), 1));
  view_end(view, {1}, true, 1001);
  const nlohmann::json state = nlohmann::json::parse(state_json(view));
  const nlohmann::json& waiting = state["modules"][0];
  EXPECT_EQ(waiting["unit"], 1);
  EXPECT_EQ(waiting["state"], "away");
  EXPECT_EQ(waiting["since"], 1001);
  EXPECT_EQ(waiting["failed_cycles"], 1);
  EXPECT_TRUE(waiting["time"].is_null());
  const nlohmann::json& recording = state["modules"][1];
  EXPECT_EQ(recording["state"], "recording");
  EXPECT_EQ(recording["time"], "2025-01-31 14:05:01");
  EXPECT_EQ(recording["records"], 1);
  EXPECT_EQ(recording["file"], "results_2025-01-31_14-05-00_id5.csv");
  const nlohmann::json& channels = recording["channels"];
  EXPECT_EQ(channels[0]["title"], "Ch1: Температура, °C");
  EXPECT_EQ(channels[0]["value"], "53.125");
  EXPECT_EQ(channels[1]["value"], "0.1");
  EXPECT_EQ(channels[2]["value"], "");
  EXPECT_EQ(channels[1]["status"], "fault_low");
  EXPECT_EQ(channels[1]["current"].dump(), "3.5");
  EXPECT_TRUE(channels[2]["current"].is_null());
}

TEST(WebView, MetricsHaveTheirTypeAUnitLabelAndNoSampleForWhatIsNotKnown) {
  window_view view = waiting_view({{2, true, false}});
  const std::string before = metrics_text(view);
  EXPECT_NE(before.find("kalmeno_records_written_total{unit=\"2\"} 0\n"), std::string::npos) << before;
  EXPECT_NE(before.find("kalmeno_module_up{unit=\"2\"} 0\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("kalmeno_channel_status{"), std::string::npos) << before;
  view_begin(view, {2}, titles, "results_x.csv", 1000);
  cycle reading = cycle_at(1, {53.125, 0.0, 100.0}, {12.5f, 4.0, 21.5f},
                           {channel_status::ok, channel_status::ok, channel_status::fault_high});
  reading.seconds = 0.25;
  view_cycle(view, {2}, make_cycle_record(reading, 1));
  const std::string text = metrics_text(view);
  for (const std::string& line : std::vector<std::string>{"# TYPE kalmeno_records_written_total counter", "kalmeno_records_written_total{unit=\"2\"} 1",
        "kalmeno_module_up{unit=\"2\"} 1", "kalmeno_cycle_duration_seconds{unit=\"2\"} 0.25",
        "kalmeno_channel_current_milliamperes{unit=\"2\",channel=\"3\"} 21.5",
        "kalmeno_channel_status{unit=\"2\",channel=\"3\",status=\"fault_high\"} 1",
        "kalmeno_channel_status{unit=\"2\",channel=\"3\",status=\"ok\"} 0",
        fmt::format("kalmeno_newest_record_timestamp_seconds{{unit=\"2\"}} {}", unix_time_of(reading.time))}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// Modules of two links with one unit id are two modules: each is found by its link, and carries
// it in the page's JSON and as a label of its samples; a module of the one link carries none.
TEST(WebView, ModulesOfLinksAreKeptApartByTheirLink) {
  const module boiler{1, true, true, "boiler"};
  const module pump{1, true, true, "pump"};
  window_view view = waiting_view({boiler, pump});
  view_begin(view, pump, titles, "results_x_pump-id1.csv", 1000);
  view_cycle(view, pump, make_cycle_record(cycle_at(1, {53.125, 0.0, 100.0}), 1));
  EXPECT_THROW(view_of(view, {1}), std::out_of_range);
  const nlohmann::json state = nlohmann::json::parse(state_json(view));
  EXPECT_EQ(state["modules"][0]["link"], "boiler");
  EXPECT_EQ(state["modules"][0]["records"], 0);
  EXPECT_EQ(state["modules"][1]["link"], "pump");
  EXPECT_EQ(state["modules"][1]["records"], 1);
  const std::string text = metrics_text(view);
  EXPECT_NE(text.find("kalmeno_records_written_total{link=\"boiler\",unit=\"1\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kalmeno_records_written_total{link=\"pump\",unit=\"1\"} 1\n"), std::string::npos) << text;
  EXPECT_FALSE(nlohmann::json::parse(state_json(waiting_view({{1}})))["modules"][0].contains("link"));
  EXPECT_EQ(parse_history_query("1", {}, {}, {}, "pump").query.link, "pump");
  EXPECT_EQ(parse_history_query("1", {}, {}, {}, "../x").problem, "link: a link's name is needed");
}

// A history of `records` records a second apart from `start`, channel 1 counting up, channel 2
// down, channel 3 missing in every tenth; each record `bytes` long.
module_history counting_history(std::size_t records, std::time_t start = 1'000'000) {
  module_history history;
  history_begin(history, "results_a.csv", 50);
  for (std::size_t i = 0; i < records; ++i) {
    const auto n = static_cast<double>(i);
    history_add(history, start + static_cast<std::time_t>(i), {n, -n, i % 10 ? std::optional(0.5) : std::nullopt},
                40);
  }
  return history;
}

history_points span_of(const module_history& history, history_query query, record_reader read = read_records_at) {
  const module_history within = history_within(history, query);
  return history_span(within, query, read);
}

std::vector<std::pair<std::time_t, channel_values>> no_file(const std::string&, std::uint64_t, std::size_t) {
  ADD_FAILURE() << "the file was read";
  return {};
}

TEST(WebHistory, AWideSpanIsEachColumnsLeastAndGreatestFromTheBlocksWithoutReadingTheFile) {
  const module_history history = counting_history(1'000'000);
  EXPECT_EQ(history.front().blocks.size(), (1'000'000 + block_records - 1) / block_records);
  EXPECT_EQ(history.front().blocks[1].offset, 50 + 40 * block_records);
  history_query query;
  query.width = 1000;
  const history_points points = span_of(history, query, no_file);
  EXPECT_FALSE(points.by_record);
  ASSERT_EQ(points.x.size(), 2000u);  // two points for every column
  EXPECT_EQ(points.y[0].front(), 0.0);
  EXPECT_EQ(points.y[0].back(), 999'999.0);
  // The last column's greatest of channel 2 (a block belongs to the column its first record is in)…
  EXPECT_NEAR(*points.y[1].back(), -999'000.0, block_records);
  EXPECT_EQ(points.y[1][points.y[1].size() - 2], -999'999.0);  // …and its least
  EXPECT_TRUE(std::is_sorted(points.x.begin(), points.x.end()));
  const std::string json = history_json(points, query);
  EXPECT_LT(json.size(), 200'000u) << "bytes sent for one chart width";
}

TEST(WebHistory, ANarrowSpanIsReadFromTheResultsFileRecordByRecord) {
  const temp_dir dir = make_temp_dir();
  const working_dir here = enter_dir(*dir);
  csv_file file = create_csv_file(titles, "results_2025-01-31_14-05-00");
  module_history history;
  history_begin(history, file.name, csv_record(titles).size());
  for (int second = 0; second < 300; ++second) {
    cycle reading = cycle_at(second % 60, {second * 0.1, std::nullopt, 1e16 + second});
    reading.time.tm_min += second / 60;  // 14:05:00 … 14:09:59
    const cycle_record record = make_cycle_record(reading, second + 1);
    write_cycle(file, record);
    history_add(history, record.unix_time, reading.values, record.line.size());
  }
  history_query query;
  const std::time_t start = unix_time_of(cycle_at(0, {}).time);
  query.from = static_cast<double>(start + 100);
  query.to = static_cast<double>(start + 119);
  query.width = 800;
  const history_points points = span_of(history, query);
  ASSERT_TRUE(points.by_record);
  ASSERT_EQ(points.x.size(), 20u);
  EXPECT_EQ(points.x.front(), static_cast<double>(start + 100));
  EXPECT_EQ(points.y[0].front(), float32_number(10.0));
  EXPECT_EQ(points.y[0].back(), float32_number(11.9));
  EXPECT_FALSE(points.y[1].front());
  EXPECT_EQ(points.y[2].back(), float32_number(1e16 + 119));
}

TEST(WebHistory, RecordingsOfTheRunAreSeparatedByAGap) {
  module_history history = counting_history(10, 1'000'000);
  history_begin(history, "results_b.csv", 50);
  history_add(history, 1'000'100, {1.0, 2.0, 3.0}, 40);
  const auto reader = [](const std::string& file, std::uint64_t offset, std::size_t records) {
    std::vector<std::pair<std::time_t, channel_values>> read;
    const std::time_t start = file == "results_a.csv" ? 1'000'000 : 1'000'100;
    for (std::size_t i = 0; i < records; ++i) {
      read.push_back({start + static_cast<std::time_t>((offset - 50) / 40 + i), {1.0, 2.0, 3.0}});
    }
    return read;
  };
  const history_points points = span_of(history, {}, reader);
  ASSERT_TRUE(points.by_record);
  ASSERT_EQ(points.x.size(), 12u);
  EXPECT_FALSE(points.y[0][10]) << "the gap between the recordings";
  EXPECT_EQ(points.x[11], 1'000'100.0);
}

TEST(WebHistory, AQueryOutOfRangeIsRefused) {
  const struct {
    std::optional<std::string> unit, from, to, width;
    std::string problem;
  } cases[] = {
      {"1", std::nullopt, std::nullopt, std::nullopt, ""},
      {"247", "0", "253402300799", "4000", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unit"},
      {"0", std::nullopt, std::nullopt, std::nullopt, "unit"},
      {"1.5", std::nullopt, std::nullopt, std::nullopt, "unit"},
      {"1", std::nullopt, std::nullopt, "0", "width"},
      {"1", std::nullopt, std::nullopt, "4001", "width"},
      {"1", std::nullopt, std::nullopt, "1e9", "width"},
      {"1", "abc", std::nullopt, std::nullopt, "from"},
      {"1", "nan", std::nullopt, std::nullopt, "from"},
      {"1", "-1", std::nullopt, std::nullopt, "from"},
      {"1", std::nullopt, "1e300", std::nullopt, "to"},
      {"1", "", std::nullopt, std::nullopt, "from"},
      {"1", "200", "100", std::nullopt, "from"},
  };
  for (const auto& each : cases) {
    const parsed_query parsed = parse_history_query(each.unit, each.from, each.to, each.width);
    EXPECT_TRUE(parsed.problem.starts_with(each.problem)) << each.problem << ": " << parsed.problem;
    EXPECT_EQ(parsed.problem.empty(), each.problem.empty()) << parsed.problem;
  }
}

// A page of `units` on a free loopback port, its lines in `said`.
struct open_page {
  std::vector<std::string> said;
  web_window_ptr window;
  std::unique_ptr<httplib::Client> client;
};

std::unique_ptr<open_page> open_page_of(web_settings settings, std::vector<module> units = {{1, true, false}},
                                        std::chrono::milliseconds retry = listen_retry) {
  auto page = std::make_unique<open_page>();
  page->window = open_web_window(settings, units, [&said = page->said](std::string_view line) { said.emplace_back(line); },
                                 retry);
  const std::string address = window_address(*page->window);
  page->client = std::make_unique<httplib::Client>(address.substr(0, address.size() - 1));
  page->client->set_read_timeout(60, 0);
  return page;
}

web_settings loopback() {
  web_settings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  return settings;
}

TEST(WebServer, ThePageItsScriptsTheStateAndTheMetricsAreServed) {
  const std::unique_ptr<open_page> page = open_page_of(loopback());
  ASSERT_EQ(page->said.size(), 1u);
  EXPECT_TRUE(page->said[0].starts_with("Страница записи: http://127.0.0.1:")) << page->said[0];
  EXPECT_TRUE(page->said[0].ends_with("(откройте её в браузере на этом компьютере).")) << page->said[0];
  show_begin(*page->window, {1}, titles, "results_x.csv");
  show_cycle(*page->window, {1}, make_cycle_record(cycle_at(1, {53.125, 0.0, 100.0}), 1));
  const struct {
    const char* path;
    const char* type;
    const char* holds;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/page.js\"></script>"},
      {"/page.js", "text/javascript; charset=utf-8", "new EventSource(\"/api/events\")"},
      {"/uplot.js", "text/javascript; charset=utf-8", "uPlot"},
      {"/uplot.css", "text/css; charset=utf-8", ".uplot"},
      {"/favicon.ico", "image/svg+xml", "<svg"},
      {"/api/state", "application/json", "\"value\":\"53.125\""},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "kalmeno_records_written_total{unit=\"1\"} 1\n"},
      {"/api/history?unit=1&width=100", "application/json", "\"by_record\":"},
  };
  for (const auto& each : cases) {
    const httplib::Result result = page->client->Get(each.path);
    ASSERT_TRUE(result) << each.path;
    EXPECT_EQ(result->status, 200) << each.path;
    EXPECT_EQ(result->get_header_value("Content-Type"), each.type) << each.path;
    EXPECT_NE(result->body.find(each.holds), std::string::npos) << each.path;
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << each.path;
  }
}

TEST(WebServer, ARequestForAnythingElseGetsA4xxAndNothingOfTheFolder) {
  const temp_dir dir = make_temp_dir();
  const working_dir here = enter_dir(*dir);
  write_file("config.json", "{\"secret\": 1}");
  const std::string results = "Date Time;Ch1: a, b;Ch2: c, d;Ch3: e, f\r\n2025-01-31 14:05:00;1;2;3\r\n";
  write_file("results_2025-01-31_14-05-00.csv", results);
  std::error_code error;
  fs::create_symlink("config.json", "results_2025-01-31_14-06-00.csv", error);
  // Hard links: one gives config.json a results file's name; one is a backup's second name of a
  // results file, which stays what it is.
  fs::create_hard_link("config.json", "results_2025-01-31_14-07-00.csv");
  fs::create_hard_link("results_2025-01-31_14-05-00.csv", "results_2025-01-31_14-05-00_id1.csv");
  const std::unique_ptr<open_page> page = open_page_of(loopback());
  const httplib::Result listed = page->client->Get("/api/files");
  ASSERT_TRUE(listed);
  EXPECT_EQ(nlohmann::json::parse(listed->body),
            (nlohmann::json{{{"name", "results_2025-01-31_14-05-00.csv"}, {"size", results.size()}, {"records", 1}},
                            {{"name", "results_2025-01-31_14-05-00_id1.csv"}, {"size", results.size()}, {"records", 1}}}));
  for (const char* name : {"results_2025-01-31_14-05-00.csv", "results_2025-01-31_14-05-00_id1.csv"}) {
    const httplib::Result file = page->client->Get(fmt::format("/files/{}", name));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, results);
  }
  for (const char* path : {"/config.json", "/../config.json", "/files/config.json", "/files/..%2Fconfig.json",
                           "/files/%2e%2e/config.json", "/files/results_2025-01-31_14-06-00.csv",
                           "/files/results_2025-01-31_14-07-00.csv", "/files/results_2099-01-01_00-00-00.csv",
                           "/files/", "/api/history", "/api/history?unit=abc", "/api/history?unit=9",
                           "/api/history?unit=1&width=99999", "/%00", "/api"}) {
    const httplib::Result result = page->client->Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_GE(result->status, 400) << path;
    EXPECT_LT(result->status, 500) << path;
    EXPECT_EQ(result->body.find("secret"), std::string::npos) << path;
  }
  const struct {
    const char* method;
    httplib::Result result;
    int status;
  } refused[] = {
      {"POST", page->client->Post("/metrics", "x", "text/plain"), 405},
      {"PUT", page->client->Put("/api/state", "x", "text/plain"), 405},
      {"DELETE", page->client->Delete("/files/results_2025-01-31_14-05-00.csv"), 405},
      {"GET with a body", page->client->Get("/metrics", {{"Content-Length", "3"}}), 400},
  };
  for (const auto& each : refused) {
    ASSERT_TRUE(each.result) << each.method;
    EXPECT_EQ(each.result->status, each.status) << each.method;
  }
  EXPECT_TRUE(fs::exists("results_2025-01-31_14-05-00.csv"));
  // HEAD is GET's answer without its body.
  const httplib::Result head = page->client->Head("/files/results_2025-01-31_14-05-00.csv");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(head->body.empty());
  httplib::Headers huge{{"X-Huge", std::string(100'000, 'a')}};
  const httplib::Result too_big = page->client->Get("/metrics", huge);
  EXPECT_TRUE(!too_big || too_big->status >= 400);
  const httplib::Result rebound = page->client->Get("/metrics", {{"Host", "attacker.example:8470"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
}

TEST(WebServer, AFileIsCountedOverSeveralListingsAndOneCutShortIsCountedAgainOnce) {
  const temp_dir dir = make_temp_dir();
  const working_dir here = enter_dir(*dir);
  std::string text = "Date Time;Ch1: a, b;Ch2: c, d;Ch3: e, f\r\n";
  for (int record = 0; record < 1000; ++record) text += "2025-01-31 14:05:00;1;2;3\r\n";
  write_file("results_2025-01-31_14-05-00.csv", text);
  file_counts counts;
  // 27 bytes a record: a listing of 8000 bytes counts about 296 of them.
  std::vector<std::optional<std::uint64_t>> seen;
  for (int listing = 0; listing < 5; ++listing) {
    const std::vector<listed_file> listed = list_results_files(counts, 8000);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, text.size());
    seen.push_back(listed[0].records);
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt, std::nullopt, 1000u, 1000u}));
  // Cut short: counted again from its start, once; then it stays counted.
  fs::resize_file("results_2025-01-31_14-05-00.csv", 41 + 27 * 10);
  EXPECT_EQ(list_results_files(counts, 8000)[0].records, 10u);
  EXPECT_EQ(counts.at("results_2025-01-31_14-05-00.csv").size, 41u + 27 * 10);
  EXPECT_EQ(list_results_files(counts, 0)[0].records, 10u);
}

TEST(WebServer, AnyLoopbackAddressIsAnnouncedAsThisComputersAndAnswersItsOwnHostOnly) {
  for (const std::string address : {"127.0.0.2", "0:0:0:0:0:0:0:1"}) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const std::optional<web_settings> settings =
        read_web_settings({{"web_settings", {{"listen", ipv6 ? "[" + address + "]:1" : address + ":1"}}}});
    ASSERT_TRUE(settings && settings->loopback) << address;
    web_settings any_port = *settings;
    any_port.port = 0;
    const std::unique_ptr<open_page> page = open_page_of(any_port);
    ASSERT_EQ(page->said.size(), 1u);
    if (page->said[0].starts_with("Страница записи недоступна")) {
      std::cout << "skipped " << address << ": this machine cannot listen there (" << page->said[0] << ")\n";
      continue;
    }
    EXPECT_TRUE(page->said[0].ends_with("(откройте её в браузере на этом компьютере).")) << page->said[0];
    const std::string announced = window_address(*page->window);
    const std::string port = announced.substr(announced.rfind(':') + 1, announced.size() - announced.rfind(':') - 2);
    const struct {
      std::string host;
      int status;
    } cases[] = {
        {announced.substr(7, announced.size() - 8), 200},
        {ipv6 ? "[::1]:" + port : "127.0.0.2", 200},
        {"localhost:" + port, 200},
        {"LocalHost", 200},
        {"127.0.0.1:" + port, 200},
        {"[::ffff:127.0.0.1]:" + port, 200},
        {"127.0.0.1:1" + port, 421},
        {"10.0.0.1:" + port, 421},
        {"attacker.example:" + port, 421},
        {"127.0.0.1.attacker.example", 421},
        {"[::1", 421},
        {"::1", 421},
        {"", 421},
    };
    for (const auto& each : cases) {
      const httplib::Result result = page->client->Get("/metrics", {{"Host", each.host}});
      ASSERT_TRUE(result) << each.host;
      EXPECT_EQ(result->status, each.status) << address << " as " << each.host;
    }
  }
}

TEST(WebServer, AnAddressInUseIsSaidAndTakenOnceItIsFree) {
  const std::unique_ptr<open_page> first = open_page_of(loopback());
  const std::string address = window_address(*first->window);
  web_settings same = loopback();
  same.port = std::stoi(address.substr(address.rfind(':') + 1));
  auto second = open_page_of(same, {{1, true, false}}, 50ms);
  ASSERT_EQ(second->said.size(), 1u);
  EXPECT_EQ(second->said[0], fmt::format("Страница записи недоступна: адрес 127.0.0.1:{} не удалось занять: его уже "
                                         "занимает другая программа или он не принадлежит этому компьютеру; запись "
                                         "идёт, новая попытка через 0 с.",
                                         same.port));
  first->window.reset();
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = take_window_lines(*second->window);
    return !lines.empty() && lines[0].starts_with("Страница записи: http://127.0.0.1:" + std::to_string(same.port));
  }));
  httplib::Client client("127.0.0.1", same.port);
  const httplib::Result result = client.Get("/metrics");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST(WebServer, AnOpenPageHearsOfEveryRecordAndTheEndClosesItsStream) {
  const std::unique_ptr<open_page> page = open_page_of(loopback());
  show_begin(*page->window, {1}, titles, "results_x.csv");
  std::mutex mutex;
  std::string received;
  const auto received_so_far = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  };
  std::thread reader([&] {
    httplib::Client client(window_address(*page->window).substr(0, window_address(*page->window).size() - 1));
    client.set_read_timeout(60, 0);
    client.Get("/api/events", [&](const char* data, std::size_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      received.append(data, length);
      return true;
    });
  });
  // A client that asks for the stream and never reads it.
  httplib::Client silent(window_address(*page->window).substr(0, window_address(*page->window).size() - 1));
  std::thread stuck([&] { silent.Get("/api/events", [](const char*, std::size_t) { return true; }); });
  for (int second = 1; second <= 3; ++second) {
    show_cycle(*page->window, {1}, make_cycle_record(cycle_at(second, {1.0 * second, 0.0, 100.0}), 1));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(eventually(
      [&] { return received_so_far().find("\"time\":\"2025-01-31 14:05:03\"") != std::string::npos; }))
      << received_so_far();
  EXPECT_TRUE(received_so_far().starts_with("data: {")) << received_so_far();
  page->window.reset();  // returns although two streams are open
  reader.join();
  stuck.join();
}

}  // namespace
