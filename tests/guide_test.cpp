// The operator's guide and the troubleshooting page quote the programs' texts as code (`…` and
// ```text screens): every such quote must still be what the programs print. The Russian pieces of each quote, between
// the parts that vary (numbers, names, answers, "…"), are looked up in the programs' sources (every text stands there
// as a literal, the Windows-only ones too) and in the example config.json (column titles come from there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

bool has_cyrillic(std::string_view text) {
  // Cyrillic letters are U+0400..U+04FF: lead bytes 0xD0..0xD3 in UTF-8.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xD0 && byte <= 0xD3;
  });
}

// The quotes of the guide: its inline code spans and the lines of its ```text blocks.
std::vector<std::string> quoted_texts(const std::string& guide) {
  std::vector<std::string> quotes;
  bool in_screen = false;
  bool in_other_block = false;
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      if (in_screen || in_other_block) {
        in_screen = in_other_block = false;
      } else {
        (line == "```text" ? in_screen : in_other_block) = true;
      }
      continue;
    }
    if (in_screen) quotes.push_back(line);
    if (in_screen || in_other_block) continue;
    static const std::regex code_span("`([^`]+)`");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), code_span); it != std::sregex_iterator(); ++it) {
      quotes.push_back((*it)[1]);
    }
  }
  return quotes;
}

// The Russian pieces of a quote between the parts that vary.
std::vector<std::string> fixed_pieces(const std::string& quote) {
  // «, » and … are several bytes each: alternatives, not members of a bracket expression.
  static const std::regex varying(R"(results_\S*|[0-9]+|[|,:;"()]|«|»|…|\.\.\.)");
  std::vector<std::string> pieces;
  for (auto it = std::sregex_token_iterator(quote.begin(), quote.end(), varying, -1);
       it != std::sregex_token_iterator(); ++it) {
    std::string piece = *it;
    piece.erase(0, piece.find_first_not_of(' '));
    piece.erase(piece.find_last_not_of(' ') + 1);
    if (has_cyrillic(piece)) pieces.push_back(piece);
  }
  return pieces;
}

// The programs' sources and the example config.json, with a long text written as adjacent
// literals on several lines joined again.
std::string known_texts() {
  std::string known = read_file(fs::path(SOURCE_DIR) / "examples/config.json");
  for (const char* folder :
       {"workflow", "recording", "mqtt", "web", "settings", "device", "measure", "results", "report", "text"}) {
    for (const auto& source : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / folder)) {
      if (source.is_regular_file()) known += read_file(source.path());
    }
  }
  return std::regex_replace(known, std::regex("\"\\s*\n\\s*\""), "");
}

TEST(Guide, QuotesOnlyTextsThePrograms) {
  const std::string known = known_texts();
  for (const char* page : {"docs/guide-ru.md", "docs/troubleshooting.md"}) {
    std::size_t checked = 0;
    for (const std::string& quote : quoted_texts(read_file(fs::path(SOURCE_DIR) / page))) {
      for (const std::string& piece : fixed_pieces(quote)) {
        EXPECT_NE(known.find(piece), std::string::npos) << page << ": «" << piece << "» in the quote: " << quote;
        ++checked;
      }
    }
    EXPECT_GT(checked, 30u) << page << ": the messages are quoted";
  }
}

// The anchor a heading gets on a page ("## On Windows" -> "on-windows").
std::string anchor_of(std::string heading) {
  std::string anchor;
  for (const char c : heading) {
    if (c == ' ') {
      anchor += '-';
    } else if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
               c == '_') {
      anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return anchor;
}

bool has_anchor(const std::string& page, const std::string& anchor) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#") && anchor_of(line.substr(line.find(' ') + 1)) == anchor) return true;
  }
  return false;
}

// Every relative link of the README and the docs leads to a file that exists, and to a heading
// there when it names one.
TEST(Docs, EveryRelativeLinkResolves) {
  std::vector<fs::path> pages{fs::path(SOURCE_DIR) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  static const std::regex link(R"(\]\(([^)#\s]*)(#[^)\s]*)?\))");
  std::size_t checked = 0;
  for (const fs::path& page : pages) {
    const std::string text = read_file(page);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos) continue;
      const fs::path file = target.empty() ? page : page.parent_path() / target;
      EXPECT_TRUE(fs::exists(file)) << page.filename() << ": " << target;
      if ((*it)[2].matched && fs::exists(file)) {
        EXPECT_TRUE(has_anchor(read_file(file), (*it)[2].str().substr(1))) << page.filename() << ": " << (*it).str();
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
}

}  // namespace
