#include "tools/bench_report.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

namespace qv {
namespace {

std::vector<std::string> StepNames(std::span<const BenchReport> reports) {
  std::vector<std::string> names;
  for (const BenchReport& r : reports) {
    for (const BenchStepFigures& s : r.steps) {
      if (std::find(names.begin(), names.end(), s.name) == names.end()) {
        names.push_back(s.name);
      }
    }
  }
  return names;
}

std::string Ms(std::int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(micros) / 1000.0);
  return buf;
}

std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

constexpr const char* kColours[] = {"#3b6ea8", "#d9822b", "#4e9a5b", "#8e5ea2", "#c0504d"};

}  // namespace

void PrintBenchSideBySide(std::span<const BenchReport> reports, std::ostream& out) {
  const std::vector<std::string> names = StepNames(reports);
  std::size_t width = std::string_view("median ms").size();
  for (const std::string& n : names) {
    width = std::max(width, n.size());
  }
  auto pad = [](std::string_view text, std::size_t w) {
    return std::string(text) + std::string(w > text.size() ? w - text.size() : 0, ' ');
  };
  auto right = [](std::string_view text, std::size_t w) {
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + std::string(text);
  };
  out << pad("median ms", width);
  std::vector<std::size_t> widths;
  for (const BenchReport& r : reports) {
    widths.push_back(std::max<std::size_t>(12, r.bench.size() + 2));
    out << right(r.bench, widths.back());
  }
  out << "\n";
  for (const std::string& n : names) {
    out << pad(n, width);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const BenchStepFigures* s = reports[i].Find(n);
      out << right(s != nullptr ? Ms(s->Median()) : "-", widths[i]);
    }
    out << "\n";
  }
  out << pad("records", width);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    out << right(std::to_string(reports[i].records), widths[i]);
  }
  out << "\n";
}

std::string BenchReportHtml(std::span<const BenchReport> reports, const std::string& title) {
  const std::vector<std::string> names = StepNames(reports);
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
       Html(title) + "</title>\n<style>\n"
       "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
       "h1{font-size:20px}h2{font-size:15px;margin:18px 0 4px}\n"
       ".charts{display:flex;flex-wrap:wrap;gap:16px}\n"
       ".chart{border:1px solid #ddd;padding:8px;border-radius:4px}\n"
       "table{border-collapse:collapse;margin-top:16px}\n"
       "th,td{border:1px solid #ccc;padding:4px 8px;text-align:right}\n"
       "th:first-child,td:first-child{text-align:left}\n"
       ".legend span{display:inline-block;margin-right:16px}\n"
       ".swatch{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:middle}\n"
       "</style>\n</head>\n<body>\n<h1>" +
       Html(title) + "</h1>\n<p>";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    h += (i > 0 ? ", " : "") + Html(reports[i].bench) + ": " + std::to_string(reports[i].runs) +
         " runs, " + std::to_string(reports[i].records) + " records";
  }
  if (!reports.empty()) {
    h += "; peak memory of the process " +
         std::to_string(reports.front().peak_rss_bytes / (1024 * 1024)) + " MiB";
  }
  h += ". Bars show the median, whiskers the minimum and maximum, in milliseconds.</p>\n";
  h += "<p class=\"legend\">";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    h += "<span><span class=\"swatch\" style=\"background:" +
         std::string(kColours[i % std::size(kColours)]) + "\"></span>" + Html(reports[i].bench) +
         "</span>";
  }
  h += "</p>\n<div class=\"charts\">\n";

  constexpr double kWidth = 320, kHeight = 200, kLeft = 50, kBottom = 40, kTop = 16;
  for (const std::string& n : names) {
    std::int64_t top = 1;
    for (const BenchReport& r : reports) {
      if (const BenchStepFigures* s = r.Find(n)) {
        top = std::max(top, s->Max());
      }
    }
    const double plot_h = kHeight - kBottom - kTop;
    const double plot_w = kWidth - kLeft - 10;
    const double slot = plot_w / static_cast<double>(std::max<std::size_t>(1, reports.size()));
    auto y_of = [&](std::int64_t micros) {
      return kTop + plot_h - plot_h * static_cast<double>(micros) / static_cast<double>(top);
    };
    h += "<div class=\"chart\"><h2>" + Html(n) + "</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         Num(kWidth) + "\" height=\"" + Num(kHeight) + "\" role=\"img\" aria-label=\"" + Html(n) +
         "\">\n";
    // Axis with the top value.
    h += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(kLeft) + "\" y2=\"" +
         Num(kTop + plot_h) + "\" stroke=\"#888\"/>\n";
    h += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kTop + plot_h) + "\" x2=\"" +
         Num(kLeft + plot_w) + "\" y2=\"" + Num(kTop + plot_h) + "\" stroke=\"#888\"/>\n";
    h += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(kTop + 4) +
         "\" font-size=\"10\" text-anchor=\"end\">" + Ms(top) + "</text>\n";
    h += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(kTop + plot_h) +
         "\" font-size=\"10\" text-anchor=\"end\">0</text>\n";
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const double x = kLeft + slot * static_cast<double>(i) + slot * 0.15;
      const double w = slot * 0.7;
      const double cx = x + w / 2;
      const std::string colour = kColours[i % std::size(kColours)];
      h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h + 14) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + Html(reports[i].bench) + "</text>\n";
      const BenchStepFigures* s = reports[i].Find(n);
      if (s == nullptr) {
        h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h - 4) +
             "\" font-size=\"10\" text-anchor=\"middle\">n/a</text>\n";
        continue;
      }
      const double y = y_of(s->Median());
      h += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
           Num(kTop + plot_h - y) + "\" fill=\"" + colour + "\"><title>" + Html(reports[i].bench) +
           ": median " + Ms(s->Median()) + " ms</title></rect>\n";
      h += "<line x1=\"" + Num(cx) + "\" y1=\"" + Num(y_of(s->Min())) + "\" x2=\"" + Num(cx) +
           "\" y2=\"" + Num(y_of(s->Max())) + "\" stroke=\"#222\"/>\n";
      h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h + 27) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + Ms(s->Median()) + "</text>\n";
    }
    h += "</svg></div>\n";
  }
  h += "</div>\n<table>\n<tr><th>step</th>";
  for (const BenchReport& r : reports) {
    h += "<th>" + Html(r.bench) + " min</th><th>median</th><th>max</th>";
  }
  h += "</tr>\n";
  for (const std::string& n : names) {
    h += "<tr><td>" + Html(n) + "</td>";
    for (const BenchReport& r : reports) {
      const BenchStepFigures* s = r.Find(n);
      if (s == nullptr) {
        h += "<td>-</td><td>-</td><td>-</td>";
      } else {
        h += "<td>" + Ms(s->Min()) + "</td><td>" + Ms(s->Median()) + "</td><td>" + Ms(s->Max()) +
             "</td>";
      }
    }
    h += "</tr>\n";
  }
  h += "</table>\n</body>\n</html>\n";
  return h;
}

}  // namespace qv
