// The page's files, built into the program from web/page/ (cmake/embed.cmake).
#pragma once

#include <string_view>

extern const std::string_view page_html;    // web/page/index.html
extern const std::string_view page_script;  // web/page/page.js
extern const std::string_view uplot_script; // web/page/uplot/uPlot.iife.min.js
extern const std::string_view uplot_style;  // web/page/uplot/uPlot.min.css
extern const std::string_view page_icon;    // web/page/favicon.svg
