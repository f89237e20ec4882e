/*
 * Turns benchmark reports into aligned text tables, a JSON object and self-contained HTML pages
 * with inline SVG charts. It handles two kinds of input: a span of BenchReport compared side by
 * side, and a BenchScale that holds one report per benchmark at each row count. Every printer
 * takes its step order from StepNames, so the text tables, the charts and the HTML tables list the
 * steps identically. Both pages share PageStart, LegendHtml, ChartStart and MachineHtml. Each
 * colours a benchmark by its index into kColours, so one benchmark has the same colour in the
 * legend and in every chart.
 */
#include "tools/bench_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "tools/machine_facts.h"

namespace qv {
namespace {

// The steps in first-seen order, a floor after every measured step.
std::vector<std::string> StepNames(std::span<const BenchReport> reports) {
  // A linear search keeps each name once, in the order it is first met across all reports; the
  // step lists are short, so a set is not needed.
  std::vector<std::string> names;
  for (const BenchReport& r : reports) {
    for (const BenchStepFigures& s : r.steps) {
      if (std::find(names.begin(), names.end(), s.name) == names.end()) {
        names.push_back(s.name);
      }
    }
  }
  // The partition is stable, so both groups keep their first-seen order: {"Floor A", "File load",
  // "Floor B", "Search"} becomes {"File load", "Search", "Floor A", "Floor B"}.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return !n.starts_with("Floor"); });
  return names;
}

// Microseconds shown as milliseconds with three decimals, for example 1234 gives "1.234" and 0
// gives "0.000".
std::string Ms(std::int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(micros) / 1000.0);
  return buf;
}

// Escapes the four characters that would break element text or a double-quoted attribute, which is
// where every caller puts its result.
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

// SVG coordinates and sizes with one decimal.
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Indexed modulo its size wherever it is used, so a sixth benchmark takes the first colour again.
constexpr const char* kColours[] = {"#3b6ea8", "#d9822b", "#4e9a5b", "#8e5ea2", "#c0504d"};

// The page's head, its style and its title line.
std::string PageStart(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
         Html(title) +
         "</title>\n<style>\n"
         "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
         "h1{font-size:20px}h2{font-size:15px;margin:18px 0 4px}\n"
         ".charts{display:flex;flex-wrap:wrap;gap:16px}\n"
         ".chart{border:1px solid #ddd;padding:8px;border-radius:4px}\n"
         "table{border-collapse:collapse;margin-top:16px}\n"
         "th,td{border:1px solid #ccc;padding:4px 8px;text-align:right}\n"
         "th:first-child,td:first-child{text-align:left}\n"
         "table.machine td{text-align:left}\n"
         ".legend span{display:inline-block;margin-right:16px}\n"
         ".swatch{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:"
         "middle}\n"
         "</style>\n</head>\n<body>\n<h1>" +
         Html(title) + "</h1>\n";
}

// The machine the figures were measured on.
std::string MachineHtml(const MachineFacts& machine) {
  std::string h = "<h2>Machine</h2>\n<table class=\"machine\">\n";
  // The label/text pairs come from MachineFactLines; both parts are escaped.
  for (const auto& [label, text] : MachineFactLines(machine)) {
    h += "<tr><th>" + Html(label) + "</th><td>" + Html(text) + "</td></tr>\n";
  }
  return h + "</table>\n";
}

// One swatch per implementation.
std::string LegendHtml(const std::vector<std::string>& names) {
  std::string h = "<p class=\"legend\">";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Swatch i takes the colour of report i, the same index the charts use, so the legend matches
    // the bars and lines.
    h += "<span><span class=\"swatch\" style=\"background:" +
         std::string(kColours[i % std::size(kColours)]) + "\"></span>" + Html(names[i]) + "</span>";
  }
  return h + "</p>\n";
}

// Where a chart's plot lies inside its picture.
struct ChartFrame {
  // width and height are the whole picture; left and top are where the plot starts; plot_w and
  // plot_h are the plot's size, so its bottom edge is at top + plot_h.
  double width, height, left, top, plot_w, plot_h;
};

// A chart's box, title and picture, with its two axes drawn.
std::string ChartStart(std::string_view name, const ChartFrame& f) {
  std::string h = "<div class=\"chart\"><h2>" + Html(name) +
                  "</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(f.width) +
                  "\" height=\"" + Num(f.height) + "\" role=\"img\" aria-label=\"" + Html(name) +
                  "\">\n";
  // The vertical axis runs from the plot's top down to its bottom; the next line draws the
  // horizontal axis along that bottom edge.
  h += "<line x1=\"" + Num(f.left) + "\" y1=\"" + Num(f.top) + "\" x2=\"" + Num(f.left) +
       "\" y2=\"" + Num(f.top + f.plot_h) + "\" stroke=\"#888\"/>\n";
  h += "<line x1=\"" + Num(f.left) + "\" y1=\"" + Num(f.top + f.plot_h) + "\" x2=\"" +
       Num(f.left + f.plot_w) + "\" y2=\"" + Num(f.top + f.plot_h) + "\" stroke=\"#888\"/>\n";
  // The svg and div stay open; each caller appends its marks and then closes both.
  return h;
}

}  // namespace

void PrintBenchSideBySide(std::span<const BenchReport> reports, std::ostream& out) {
  // The first column is as wide as its header or the longest step name, whichever is longer.
  const std::vector<std::string> names = StepNames(reports);
  std::size_t width = std::string_view("median ms").size();
  for (const std::string& n : names) {
    width = std::max(width, n.size());
  }
  auto pad = [](std::string_view text, std::size_t w) {
    // Padding is clamped to zero, so text wider than its column pushes the row out rather than
    // being cut.
    return std::string(text) + std::string(w > text.size() ? w - text.size() : 0, ' ');
  };
  auto right = [](std::string_view text, std::size_t w) {
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + std::string(text);
  };
  out << pad("median ms", width);
  std::vector<std::size_t> widths;
  for (const BenchReport& r : reports) {
    // Each report's column is at least 12 characters and always at least two wider than its name,
    // for example "clientdataset" (13 characters) gets 15. These widths are kept so the rows below
    // line up under their headers.
    widths.push_back(std::max<std::size_t>(12, r.bench.size() + 2));
    out << right(r.bench, widths.back());
  }
  out << "\n";
  for (const std::string& n : names) {
    out << pad(n, width);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const BenchStepFigures* s = reports[i].Find(n);
      // A report that lacks the step shows "-" in its column.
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

std::string BenchReportHtml(std::span<const BenchReport> reports, const std::string& title,
                            const MachineFacts& machine) {
  const std::vector<std::string> names = StepNames(reports);
  std::string h = PageStart(title);
  h += "<p>";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    h += (i > 0 ? ", " : "") + Html(reports[i].bench) + ": " + std::to_string(reports[i].runs) +
         " runs, " + std::to_string(reports[i].records) + " records";
  }
  if (!reports.empty()) {
    // The peak memory comes from the first report only and is truncated to whole MiB, so 1.9 MiB
    // shows as 1.
    h += "; peak memory of the process " +
         std::to_string(reports.front().peak_rss_bytes / (1024 * 1024)) + " MiB";
  }
  h += ". Bars show the median, whiskers the minimum and maximum, in milliseconds.</p>\n";
  std::vector<std::string> benches;
  for (const BenchReport& r : reports) {
    benches.push_back(r.bench);
  }
  h += LegendHtml(benches);
  h += "<div class=\"charts\">\n";

  constexpr double kWidth = 320, kHeight = 200, kLeft = 50, kBottom = 40, kTop = 16;
  for (const std::string& n : names) {
    // Starting at 1 rather than 0 keeps y_of from dividing by zero when every figure of the step
    // is 0 microseconds.
    std::int64_t top = 1;
    for (const BenchReport& r : reports) {
      if (const BenchStepFigures* s = r.Find(n)) {
        top = std::max(top, s->Max());
      }
    }
    // With these constants the plot is 144 high and 260 wide. With three reports each slot is
    // about 86.7 wide, and a bar fills 70% of its slot, with 15% left free on each side.
    const double plot_h = kHeight - kBottom - kTop;
    const double plot_w = kWidth - kLeft - 10;
    const double slot = plot_w / static_cast<double>(std::max<std::size_t>(1, reports.size()));
    // The scale is linear from the plot's bottom (0) to its top (top). For example, with top =
    // 2000 µs, a median of 1000 µs maps to 16 + 144 - 72 = 88.
    auto y_of = [&](std::int64_t micros) {
      return kTop + plot_h - plot_h * static_cast<double>(micros) / static_cast<double>(top);
    };
    h += ChartStart(n, {kWidth, kHeight, kLeft, kTop, plot_w, plot_h});
    // Axis with the top value.
    h += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(kTop + 4) +
         "\" font-size=\"10\" text-anchor=\"end\">" + Ms(top) + "</text>\n";
    h += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(kTop + plot_h) +
         "\" font-size=\"10\" text-anchor=\"end\">0</text>\n";
    for (std::size_t i = 0; i < reports.size(); ++i) {
      // Every report keeps its slot in every chart, even when it lacks the step, so bars of one
      // benchmark line up from chart to chart.
      const double x = kLeft + slot * static_cast<double>(i) + slot * 0.15;
      const double w = slot * 0.7;
      const double cx = x + w / 2;
      const std::string colour = kColours[i % std::size(kColours)];
      h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h + 14) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + Html(reports[i].bench) + "</text>\n";
      const BenchStepFigures* s = reports[i].Find(n);
      // A report without this step gets its name and "n/a" in place of a bar.
      if (s == nullptr) {
        h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h - 4) +
             "\" font-size=\"10\" text-anchor=\"middle\">n/a</text>\n";
        continue;
      }
      const double y = y_of(s->Median());
      h += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
           Num(kTop + plot_h - y) + "\" fill=\"" + colour + "\"><title>" + Html(reports[i].bench) +
           ": median " + Ms(s->Median()) + " ms</title></rect>\n";
      // The whisker runs from the minimum to the maximum; its top never leaves the plot because
      // top is at least every maximum.
      h += "<line x1=\"" + Num(cx) + "\" y1=\"" + Num(y_of(s->Min())) + "\" x2=\"" + Num(cx) +
           "\" y2=\"" + Num(y_of(s->Max())) + "\" stroke=\"#222\"/>\n";
      h += "<text x=\"" + Num(cx) + "\" y=\"" + Num(kTop + plot_h + 27) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + Ms(s->Median()) + "</text>\n";
    }
    h += "</svg></div>\n";
  }
  // The table lists the same steps in the same order as the charts: three columns per report, or
  // three dashes where a report lacks the step.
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
  h += "</table>\n";
  h += MachineHtml(machine);
  h += "</body>\n</html>\n";
  return h;
}

namespace {

// A row count as an axis label: "10k", "1M", or the number itself.
std::string RowsLabel(std::int64_t rows) {
  // Only exact multiples are shortened: 2000000 gives "2M", 2500000 gives "2500k", and 1500 stays
  // "1500".
  if (rows >= 1000000 && rows % 1000000 == 0) {
    return std::to_string(rows / 1000000) + "M";
  }
  if (rows >= 1000 && rows % 1000 == 0) {
    return std::to_string(rows / 1000) + "k";
  }
  return std::to_string(rows);
}

}  // namespace

// Names are gathered across all sizes, because a step may appear only at some sizes. The floor
// steps are then moved to the end again, since merging can put them back among the others.
std::vector<std::string> BenchScale::StepNames() const {
  std::vector<std::string> names;
  for (const std::vector<BenchReport>& at_size : reports) {
    // The qv:: qualifier is needed: unqualified, the name would find this member function rather
    // than the free function for a span of reports.
    for (const std::string& n : qv::StepNames(at_size)) {
      if (std::find(names.begin(), names.end(), n) == names.end()) {
        names.push_back(n);
      }
    }
  }
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return !n.starts_with("Floor"); });
  return names;
}

// Benchmark names come from the first size only, because every size holds its reports in the same
// order. With no sizes the list is empty.
std::vector<std::string> BenchScale::Benches() const {
  std::vector<std::string> names;
  if (!reports.empty()) {
    for (const BenchReport& r : reports.front()) {
      names.push_back(r.bench);
    }
  }
  return names;
}

void PrintBenchScaleTable(const BenchScale& scale, std::ostream& out) {
  const std::vector<std::string> benches = scale.Benches();
  std::size_t width = std::string_view("median ms").size();
  for (const std::string& n : scale.StepNames()) {
    width = std::max(width, n.size());
  }
  auto pad = [](std::string_view text, std::size_t w) {
    return std::string(text) + std::string(w > text.size() ? w - text.size() : 0, ' ');
  };
  auto right = [](std::string_view text, std::size_t w) {
    return std::string(w > text.size() ? w - text.size() : 0, ' ') + std::string(text);
  };
  // The rows column is a fixed 10 wide. The benchmark columns use the same max(12, name + 2) rule
  // as PrintBenchSideBySide.
  out << pad("median ms", width) << right("rows", 10);
  for (const std::string& b : benches) {
    out << right(b, std::max<std::size_t>(12, b.size() + 2));
  }
  out << "\n";
  for (const std::string& n : scale.StepNames()) {
    for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
      out << pad(n, width) << right(std::to_string(scale.sizes[k]), 10);
      for (std::size_t i = 0; i < benches.size(); ++i) {
        // Indexing by [size][benchmark] needs every size to hold one report per name in Benches(),
        // in that order.
        const BenchStepFigures* s = scale.reports[k][i].Find(n);
        out << right(s != nullptr ? Ms(s->Median()) : "-",
                     std::max<std::size_t>(12, benches[i].size() + 2));
      }
      out << "\n";
    }
  }
}

void PrintBenchScaleJson(const BenchScale& scale, const MachineFacts& machine, std::ostream& out) {
  out << "{\"sizes\": [";
  for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
    out << (k > 0 ? ", " : "") << scale.sizes[k];
  }
  out << "], \"benches\": {";
  const std::vector<std::string> benches = scale.Benches();
  for (std::size_t i = 0; i < benches.size(); ++i) {
    out << (i > 0 ? ", " : "") << JsonString(benches[i]) << ": {";
    for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
      const BenchReport& r = scale.reports[k][i];
      // Sizes become string keys, for example "100", because JSON object keys must be strings.
      out << (k > 0 ? ", " : "") << "\"" << scale.sizes[k] << "\": {\"steps\": ";
      PrintBenchStepsJson(r, out);
      out << ", \"peak_rss_bytes\": " << r.peak_rss_bytes << "}";
    }
    out << "}";
  }
  out << "}, \"machine\": ";
  PrintMachineFactsJson(machine, out);
  out << "}\n";
}

std::string BenchScaleHtml(const BenchScale& scale, const std::string& title,
                           const MachineFacts& machine) {
  const std::vector<std::string> benches = scale.Benches();
  std::string h = PageStart(title);
  h += "<p>Median time of each step against the number of rows, both on logarithmic scales: a "
       "line that rises by one decade per decade of rows grows linearly. ";
  // The runs count is read from the first report of the first size and is printed only when such a
  // report exists.
  if (!scale.reports.empty() && !scale.reports.front().empty()) {
    h += std::to_string(scale.reports.front().front().runs) + " runs per size.";
  }
  h += "</p>\n" + LegendHtml(benches) + "<div class=\"charts\">\n";

  constexpr double kWidth = 360, kHeight = 260, kLeft = 60, kBottom = 40, kTop = 16, kRight = 24;
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kHeight - kTop - kBottom;
  for (const std::string& n : scale.StepNames()) {
    // The decades that hold every median (a median of 0 counts as 1 microsecond).
    double lo = 1e300, hi = 0;
    for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
      for (const BenchReport& r : scale.reports[k]) {
        if (const BenchStepFigures* s = r.Find(n)) {
          // Times are converted to milliseconds with a floor of 1 µs, because log10 of 0 is not
          // finite. A median of 0 therefore plots at 0.001 ms.
          const double ms = std::max<double>(1, static_cast<double>(s->Median())) / 1000.0;
          lo = std::min(lo, ms);
          hi = std::max(hi, ms);
        }
      }
    }
    // hi stays 0 only if no report holds the step; such a chart is skipped rather than given a log
    // scale with no range.
    if (hi <= 0) {
      continue;
    }
    // The y range is widened out to whole decades. For example, lo = 0.004 ms and hi = 35 ms give
    // log10 values of -2.4 and 1.54, so the axis runs from decade -3 to decade 2, that is 0.001 ms
    // to 100 ms.
    const double y_lo = std::floor(std::log10(lo));
    // Forcing at least one decade keeps the divisor in y_of non-zero. For example, lo = hi = 1 ms
    // would otherwise give y_lo = y_hi = 0.
    const double y_hi = std::max(y_lo + 1, std::ceil(std::log10(hi)));
    const double x_lo = std::log10(static_cast<double>(scale.sizes.front()));
    // With a single size, such as {100}, the x range becomes decades 2 to 3. The divisor stays
    // non-zero and the only point sits on the left edge.
    const double x_hi = std::max(x_lo + 1, std::log10(static_cast<double>(scale.sizes.back())));
    auto x_of = [&](std::int64_t rows) {
      return kLeft + plot_w * (std::log10(static_cast<double>(rows)) - x_lo) / (x_hi - x_lo);
    };
    auto y_of = [&](double ms) {
      return kTop + plot_h - plot_h * (std::log10(ms) - y_lo) / (y_hi - y_lo);
    };
    h += ChartStart(n, {kWidth, kHeight, kLeft, kTop, plot_w, plot_h});
    // d holds whole numbers, so adding 1 stays exact and the loop stops on y_hi itself. Each
    // decade gets a light grid line and a "%g ms" label.
    for (double d = y_lo; d <= y_hi; d += 1) {
      const double ms = std::pow(10.0, d);
      char label[32];
      std::snprintf(label, sizeof label, "%g ms", ms);
      h += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(y_of(ms)) + "\" x2=\"" +
           Num(kLeft + plot_w) + "\" y2=\"" + Num(y_of(ms)) + "\" stroke=\"#eee\"/>\n";
      h += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(y_of(ms) + 3) +
           "\" font-size=\"10\" text-anchor=\"end\">" + label + "</text>\n";
    }
    for (std::int64_t rows : scale.sizes) {
      h += "<text x=\"" + Num(x_of(rows)) + "\" y=\"" + Num(kTop + plot_h + 14) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + RowsLabel(rows) + "</text>\n";
    }
    h += "<text x=\"" + Num(kLeft + plot_w / 2) + "\" y=\"" + Num(kHeight - 6) +
         "\" font-size=\"10\" text-anchor=\"middle\">rows</text>\n";
    for (std::size_t i = 0; i < benches.size(); ++i) {
      const std::string colour = kColours[i % std::size(kColours)];
      std::string points, marks;
      // A size where this benchmark lacks the step is left out, so the line joins the neighbouring
      // sizes around it.
      for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
        const BenchStepFigures* s = scale.reports[k][i].Find(n);
        if (s == nullptr) {
          continue;
        }
        const double ms = std::max<double>(1, static_cast<double>(s->Median())) / 1000.0;
        const std::string x = Num(x_of(scale.sizes[k]));
        const std::string y = Num(y_of(ms));
        points += (points.empty() ? "" : " ") + x + "," + y;
        marks += "<circle cx=\"" + x + "\" cy=\"" + y + "\" r=\"3\" fill=\"" + colour +
                 "\"><title>" + Html(benches[i]) + ", " + std::to_string(scale.sizes[k]) +
                 " rows: median " + Ms(s->Median()) + " ms</title></circle>\n";
      }
      // The line is drawn before its circles so the circles, and their hover titles, sit on top.
      h += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"2\"/>\n" + marks;
    }
    h += "</svg></div>\n";
  }
  h += "</div>\n<table>\n<tr><th>step</th><th>rows</th>";
  for (const std::string& b : benches) {
    h += "<th>" + Html(b) + " median ms</th>";
  }
  h += "</tr>\n";
  for (const std::string& n : scale.StepNames()) {
    for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
      h += "<tr><td>" + Html(n) + "</td><td>" + std::to_string(scale.sizes[k]) + "</td>";
      for (std::size_t i = 0; i < benches.size(); ++i) {
        const BenchStepFigures* s = scale.reports[k][i].Find(n);
        h += "<td>" + (s != nullptr ? Ms(s->Median()) : std::string("-")) + "</td>";
      }
      h += "</tr>\n";
    }
  }
  // One extra row per size lists each benchmark's peak memory, truncated to whole MiB.
  for (std::size_t k = 0; k < scale.sizes.size(); ++k) {
    h += "<tr><td>peak memory of the process, MiB</td><td>" + std::to_string(scale.sizes[k]) +
         "</td>";
    for (const BenchReport& r : scale.reports[k]) {
      h += "<td>" + std::to_string(r.peak_rss_bytes / (1024 * 1024)) + "</td>";
    }
    h += "</tr>\n";
  }
  h += "</table>\n";
  h += MachineHtml(machine);
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace qv
