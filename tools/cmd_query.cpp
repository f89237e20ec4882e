// qvtool query FILE.csv --columns "..." [--filter EXPR] [--sort NAMES] [--locate KEY]
// [--group NAMES --aggregate "Name=EXPR;..."]: loads a CSV file into an engine table, builds a
// view over it (filter, sort) and prints the view's rows, the one row the view's search finds
// (--locate), or one row per group with the values of the named aggregates, as CSV.
// --unique-key and --check put a unique key and a check condition on the table before it is
// loaded.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/sql_timestamp.h"
#include "platform/rtl/text_convert.h"
#include "platform/rtl/variant.h"
#include "support/data_type.h"
#include "support/expr.h"
#include "support/factory.h"
#include "tools/csv_reader.h"
#include "tools/qvtool.h"

namespace qv {
namespace {

using DT = TQvDataType;
using SO = TQvSortOption;
using LO = TQvLocateOption;

// ---- Arguments ----------------------------------------------------------------------------------

struct QueryArgs {
  std::string file;
  std::string columns;
  std::string filter;
  std::string sort;
  std::string locate;
  // Set even when the value is empty, so that ParseLocate can still refuse an empty key with "no
  // key".
  bool has_locate = false;
  std::string unique_key;
  std::string check;
  std::string group;
  // Set even for --group "", which makes a grouped run that aggregates over all rows in one line.
  bool has_group = false;
  std::string aggregate;
  bool has_aggregate = false;
  // Collected from the flags of kSortFlags; soNoCase also makes --locate compare without case.
  TQvSortOptions sort_options;
  bool partial = false;
  bool last = false;
  // Left unset, the table keeps its own locale.
  std::optional<std::uint32_t> locale;
};

struct SortFlag {
  std::string_view arg;
  SO option;
};
constexpr SortFlag kSortFlags[] = {
    {"--nocase", SO::soNoCase},         {"--desc", SO::soDescending},
    {"--nulls-first", SO::soNullFirst}, {"--desc-nulls-last", SO::soDescNullLast},
    {"--unique", SO::soUnique},         {"--nosymbols", SO::soNoSymbols},
};

// Answers false (after a message) when the command line is wrong.
bool ParseArgs(std::span<const std::string_view> args, QueryArgs& q, std::ostream& err) {
  bool has_columns = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument whatever it looks like and advances i past it, so a value that
    // begins with "--" is still taken as the value.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "qvtool query: " << a << " needs a value\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--columns") {
      if (!value(q.columns))
        return false;
      has_columns = true;
    } else if (a == "--filter") {
      if (!value(q.filter))
        return false;
    } else if (a == "--sort") {
      if (!value(q.sort))
        return false;
    } else if (a == "--locate") {
      if (!value(q.locate))
        return false;
      q.has_locate = true;
    } else if (a == "--unique-key") {
      if (!value(q.unique_key))
        return false;
    } else if (a == "--check") {
      if (!value(q.check))
        return false;
    } else if (a == "--group") {
      if (!value(q.group))
        return false;
      q.has_group = true;
    } else if (a == "--aggregate") {
      if (!value(q.aggregate))
        return false;
      q.has_aggregate = true;
    } else if (a == "--locale") {
      std::string text;
      if (!value(text))
        return false;
      std::optional<std::int64_t> v = ParseInt(text);
      if (!v) {
        err << "qvtool query: --locale needs a number, not \"" << text << "\"\n";
        return false;
      }
      q.locale = static_cast<std::uint32_t>(*v);
    } else if (a == "--partial") {
      q.partial = true;
    } else if (a == "--last") {
      q.last = true;
    } else if (auto f = std::find_if(std::begin(kSortFlags), std::end(kSortFlags),
                                     [&](const SortFlag& s) { return s.arg == a; });
               f != std::end(kSortFlags)) {
      q.sort_options += f->option;
    } else if (a.starts_with("--") || !q.file.empty()) {
      err << "qvtool query: unexpected argument \"" << a << "\"; see qvtool query --help\n";
      return false;
    } else {
      q.file = a;
    }
  }
  if (q.file.empty() || !has_columns) {
    err << "qvtool query: expected FILE.csv and --columns; see qvtool query --help\n";
    return false;
  }
  // A located row and a line per group are different outputs, so asking for both is refused before
  // any file is read.
  if ((q.has_group || q.has_aggregate) && q.has_locate) {
    err << "qvtool query: --group and --aggregate do not go with --locate\n";
    return false;
  }
  return true;
}

// "Col=Value;Col2=Value2" -> the key's column names and values.
void ParseLocate(std::string_view text, std::string& names, std::vector<std::string>& values) {
  std::size_t pos = 0;
  // The loop runs while pos <= size, so the text after the last ';' is handled too. For example,
  // "A=1;B= x" gives names "A;B" and values "1" and " x": names are trimmed, values are not.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank items, as in "A=1;;B=2" or a trailing ';', are skipped.
    if (TrimBlanks(item).empty())
      continue;
    const std::size_t eq = item.find('=');
    // Throws if an item has no '=' or an empty column name.
    if (eq == std::string_view::npos || TrimBlanks(item.substr(0, eq)).empty())
      throw QueryError("--locate: \"" + std::string(item) + "\" is not Column=Value");
    if (!names.empty())
      names += ';';
    names += TrimBlanks(item.substr(0, eq));
    values.emplace_back(item.substr(eq + 1));
  }
  if (values.empty())
    throw QueryError("--locate: no key");
}

// ---- The query ----------------------------------------------------------------------------------

struct AggregateDef {
  std::string name;
  std::string expression;
};

// "Name=EXPR;Name2=EXPR2": the name runs to the first "="; a ";" inside a quoted string or name
// of the expression does not end it.
std::vector<AggregateDef> ParseAggregates(std::string_view text) {
  std::vector<AggregateDef> out;
  std::size_t start = 0;
  char quote = 0;
  // Past the end, c is treated as a ';', so the last item is closed in the same way as the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ';';
    if (quote != 0) {
      // '[' closes at ']', and every other quote closes at the same character. A doubled quote
      // closes and reopens at once, so the text stays quoted.
      if (c == quote || (quote == '[' && c == ']'))
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '[' || c == '`') {
      quote = c;
      continue;
    }
    if (c != ';')
      continue;
    const std::string_view item = TrimBlanks(text.substr(start, i - start));
    start = i + 1;
    if (item.empty())
      continue;
    // The name runs to the first '=', so "N=a=b" has the expression "a=b". For example,
    // "T=Sum(X);M=Max('a;b')" gives two definitions, the second with the expression Max('a;b').
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || TrimBlanks(item.substr(0, eq)).empty() ||
        TrimBlanks(item.substr(eq + 1)).empty())
      throw QueryError("--aggregate: \"" + std::string(item) + "\" is not Name=EXPR");
    out.push_back({std::string(TrimBlanks(item.substr(0, eq))),
                   std::string(TrimBlanks(item.substr(eq + 1)))});
  }
  return out;
}

// An aggregate's value: dates and times by the aggregate's type, BCD without trailing fraction
// zeros, other values in their text form.
std::string AggregateText(TQvDataType type, const Variant& v) {
  // BCD is tested before the type, so a BCD value prints with its trailing fraction zeros trimmed
  // whatever the aggregate's type.
  if (v.Kind() == VariantKind::kBcd)
    return BcdToStr(BcdTrimZeros(v.ToBcd()));
  if (type == DT::dtDateTime || type == DT::dtDate || type == DT::dtTime ||
      type == DT::dtDateTimeStamp)
    return FieldText(type, v);
  // A date value under a non-date type still prints as a date-time, not in the Variant's own text
  // form.
  if (v.Kind() == VariantKind::kDate || v.Kind() == VariantKind::kSQLTimeStamp)
    return FieldText(DT::dtDateTime, v);
  return v.ToString();
}

// Runs f and returns its result. A QueryError passes through unchanged so that it is not prefixed
// twice; any other std::exception is rethrown as a QueryError that names the argument.
template <class F>
auto WithPrefix(std::string_view prefix, F&& f) {
  try {
    return f();
  } catch (const QueryError&) {
    throw;
  } catch (const std::exception& e) {
    throw QueryError(std::string(prefix) + e.what());
  }
}

// One line per group of the view (one line at level 0): the group columns, then each aggregate.
int PrintGroups(std::ostream& out, TQvDatSView& view, const TQvDatSColumnSublist& group_cols,
                const std::vector<AggregateDef>& defs) {
  // The aggregates are added at the level equal to the number of group columns, so at level 0 each
  // one runs over all rows.
  const std::int32_t level = group_cols.Count();
  std::vector<TQvDatSAggregate*> aggregates;
  for (const AggregateDef& d : defs) {
    WithPrefix("--aggregate: " + d.name + ": ", [&] {
      // A second definition with the same name is refused before it is added.
      if (view.Aggregates().FindName(d.name) != nullptr)
        throw QueryError("the name is given twice");
      aggregates.push_back(&view.Aggregates().Add(d.name, d.expression, level));
      // Add and Update run inside WithPrefix, so an error from either is reported under the
      // aggregate's name.
      aggregates.back()->Update();
    });
  }
  bool first_field = true;
  // Writes a comma before each field except the first of a line; first_field is reset for every
  // data line.
  auto separate = [&] {
    if (!first_field)
      out << ',';
    first_field = false;
  };
  for (std::int32_t i = 0; i < level; ++i) {
    separate();
    WriteCsvField(out, group_cols.ItemsI(i).Name(), false);
  }
  for (const AggregateDef& d : defs) {
    separate();
    WriteCsvField(out, d.name, false);
  }
  out << '\n';
  const std::int32_t n = view.Rows().Count();
  // At level 0 the loop runs at least once, so an empty table still prints one line of aggregates;
  // with groups and no rows, only the header is printed.
  for (std::int32_t r = 0; r < std::max(n, level == 0 ? 1 : 0); ++r) {
    // At level 0 only row 0 is printed. With groups, row 0 always opens the first group, and after
    // it only the rows marked gpFirst start a line.
    if (r > 0 &&
        (level == 0 || !view.GetGroupState(r, level).Contains(TQvDatSGroupPosition::gpFirst)))
      continue;
    first_field = true;
    for (std::int32_t i = 0; i < level; ++i) {
      separate();
      const TQvDatSColumn& c = group_cols.ItemsI(i);
      const Variant v = view.Rows().GetItemsI(r).GetData(c.Index());
      WriteCsvField(out, v.IsNullOrEmpty() ? std::string() : FieldText(c.DataType(), v),
                    v.IsNullOrEmpty());
    }
    for (TQvDatSAggregate* a : aggregates) {
      separate();
      const Variant v = a->GetValue(r);
      WriteCsvField(out, v.IsNullOrEmpty() ? std::string() : AggregateText(a->DataType(), v),
                    v.IsNullOrEmpty());
    }
    out << '\n';
  }
  return kToolOk;
}

int RunQuery(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  QueryArgs q;
  if (!ParseArgs(args, q, err))
    return kToolUsage;
  try {
    RegisterViews();
    RegisterConstraints();
    RegisterAggregates();
    const std::vector<ColumnDef> defs = ParseColumns(q.columns);
    TQvDatSTable table("Query");
    // The locale is set before columns and rows are added, so the comparisons done while loading
    // already use it.
    if (q.locale)
      table.SetLocale(*q.locale);
    AddColumns(table, defs);
    // Constraints go on before the rows, so that every CSV line is checked as it is added.
    auto& constraints = static_cast<TQvDatSConstraintList&>(table.Constraints());
    if (!q.unique_key.empty()) {
      WithPrefix("--unique-key: ", [&] {
        TQvDatSColumnSublist check;
        // Filling a throwaway sublist checks the column names under the "--unique-key: " prefix
        // before the key is added.
        check.Fill(table.Columns(), q.unique_key);
        constraints.AddUK("UK_Query", q.unique_key);
      });
    }
    if (!q.check.empty())
      WithPrefix("--check: ", [&] { constraints.AddChk("", q.check); });
    {
      // The CSV streams into the table's rows: no parsed copy of the file is kept.
      std::ifstream in(q.file, std::ios::binary);
      if (!in)
        throw QueryError("cannot open \"" + q.file + "\"");
      CsvReader reader(in);
      // Each row is checked against the constraints added above as it goes in, so the first row
      // that breaks one ends the load.
      LoadCsvRows(table, reader, FileSizeHint(q.file));
      // bad() tells a read failure apart from the normal end of the file.
      if (in.bad())
        throw QueryError("cannot read \"" + q.file + "\"");
    }

    // Check the arguments that name columns or hold expressions before the view is built, so
    // that a message says which argument is wrong.
    // Groups are runs of the view's order: the group columns lead the sort.
    TQvDatSColumnSublist group_cols;
    if (!q.group.empty()) {
      WithPrefix("--group: ", [&] { group_cols.Fill(table.Columns(), q.group); });
      // The group columns go first in the sort, e.g. --group "City" --sort "Name" sorts by
      // "City;Name", so each group is a run of neighbouring rows.
      q.sort = q.sort.empty() ? q.group : q.group + ";" + q.sort;
    }
    // Runs even without --aggregate: the empty text gives no definitions, so --group alone prints
    // just the group columns.
    const std::vector<AggregateDef> aggregates = ParseAggregates(q.aggregate);
    if (!q.sort.empty()) {
      WithPrefix("--sort: ", [&] {
        TQvDatSColumnSublist check;
        // A sort of "#" is not checked as column names here; it goes to AddSort as given.
        if (q.sort != "#")
          check.Fill(table.Columns(), q.sort);
      });
    }
    if (!q.filter.empty()) {
      WithPrefix("--filter: ", [&] {
        auto parser = CreateStanInterface<IQvStanExpressionParser>();
        IntfPtr<IQvStanExpressionDataSource> ds = table.ExpressionDataSource();
        // Parses the filter against the table's columns with poCheck, only to report a bad filter
        // under its own prefix. The prepared result is not kept, and the view takes the filter
        // text again in AddFilter.
        parser->PrepareExpression(ds.get(), q.filter, {}, {TQvParserOption::poCheck}, "");
      });
    }
    std::string key_names;
    std::vector<std::string> key_values;
    std::unique_ptr<TQvDatSRow> key;
    TQvDatSColumnSublist key_cols;
    if (q.has_locate) {
      ParseLocate(q.locate, key_names, key_values);
      WithPrefix("--locate: ", [&] {
        // key_cols follows the order of the names, so item i of key_cols takes key_values[i].
        key_cols.Fill(table.Columns(), key_names);
        key = table.NewRow(false);
        for (std::int32_t i = 0; i < key_cols.Count(); ++i) {
          // The key value is stored as an unquoted CSV field, so it is parsed like a CSV value and
          // an empty value becomes null, e.g. "--locate Name=" searches for a null Name.
          CsvField f{key_values[static_cast<std::size_t>(i)], false};
          StoreField(*key, key_cols.ItemsI(i).Index(), f);
        }
      });
    }

    auto& views = static_cast<TQvDatSViewList&>(table.Views());
    auto v = std::make_unique<TQvDatSView>();
    v->SetName("Query");
    if (!q.sort.empty())
      v->Mechanisms().AddSort(q.sort, "", "", q.sort_options);
    if (!q.filter.empty())
      v->Mechanisms().AddFilter(q.filter);
    // The list takes ownership of the view; after this point the view is reached only through the
    // returned reference.
    TQvDatSView& view = views.Add(std::move(v));
    // Activating the view applies its sort and filter to the loaded rows; an error raised here is
    // caught below and exits with kToolFailed.
    view.SetActive(true);
    if (q.has_group || q.has_aggregate)
      return PrintGroups(out, view, group_cols, aggregates);

    // The header follows the table's columns, the order of --columns, and the types collected here
    // tell PrintCsvRow how to print each column.
    const std::int32_t ncols = table.Columns().Count();
    std::vector<DT> types;
    for (std::int32_t i = 0; i < ncols; ++i) {
      if (i > 0)
        out << ',';
      WriteCsvField(out, table.Columns().ItemsI(i).Name(), false);
      types.push_back(table.Columns().ItemsI(i).DataType());
    }
    out << '\n';
    if (!q.has_locate) {
      for (const TQvDatSRow* r : view.Rows().Items())
        PrintCsvRow(out, *r, types);
      return kToolOk;
    }
    TQvLocateOptions lo;
    // Only the global --nocase reaches the search; a per-column ":N" in --sort does not.
    if (q.sort_options.Contains(SO::soNoCase))
      lo += LO::loNoCase;
    if (q.partial)
      lo += LO::loPartial;
    if (q.last)
      lo += LO::loLast;
    std::int32_t index = -1;
    bool found = false;
    view.Search(*key, &key_cols, &key_cols, -1, lo, index, found);
    // When nothing is found only the header has been printed, and the exit code is still kToolOk.
    if (found)
      PrintCsvRow(out, view.Rows().GetItemsI(index), types);
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool query: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

// Registers the command under its name, with its one-line summary, its help text and RunQuery as
// its entry point.
const QvToolCommand kQueryCommand = {
    "query",
    "load a CSV file into a table, filter, sort or locate, print CSV",
    "Usage: qvtool query FILE.csv --columns \"Name:Type;...\" [--filter \"EXPR\"]\n"
    "                    [--sort \"Name[:D|:N];...\"] [sort options]\n"
    "                    [--locate \"Name=Value;...\" [--partial] [--last]] [--locale N]\n"
    "                    [--unique-key \"Name;...\"] [--check \"EXPR\"]\n"
    "                    [--group \"Name;...\" --aggregate \"Name=EXPR;...\"]\n"
    "\n"
    "Reads FILE.csv (RFC 4180, UTF-8, a header line of column names) into a table with the\n"
    "columns of --columns, in that order. Each header name must be one of them, and each of\n"
    "them must be in the header. Types are the data type names with or without \"dt\"\n"
    "(Int32, WideString(30), FmtBCD(18,4), Date, DateTime, Boolean, ...). An empty field is\n"
    "null; \"\" is an empty string. Dates are yyyy-mm-dd, times hh:nn[:ss[.zzz]], date-times\n"
    "a date, a blank or \"T\", and a time; booleans True/False or 1/0; GUIDs with or without\n"
    "braces. Blank lines at the end of a file with several columns are ignored.\n"
    "\n"
    "A view over the table keeps the rows for which the --filter expression is true, ordered\n"
    "by --sort (\":D\" descending, \":N\" case-insensitive per column). Sort options:\n"
    "  --nocase           compare strings without case (also for --locate)\n"
    "  --desc             descending      --nulls-first  nulls before values\n"
    "  --desc-nulls-last  nulls last in descending order\n"
    "  --unique           fail on two rows with equal keys\n"
    "  --nosymbols        ignore symbols and marks (not at locale 0)\n"
    "\n"
    "Prints a header line and the view's rows as CSV (null: an empty field; numbers in their\n"
    "shortest round-trip digits; date-times as yyyy-mm-dd hh:nn:ss[.zzz]). With --locate\n"
    "the view is searched for the key (binary search when the sort fits the key, a scan\n"
    "otherwise) and only the row found is printed, or just the header when none is; the exit\n"
    "code is 0 either way. --partial matches values that begin with the key, --last takes the\n"
    "last matching row of the view's order. An empty key value looks for null.\n"
    "\n"
    "--unique-key puts a unique key on the named columns of the table (rows with a null key\n"
    "value never clash) and --check a condition every row must meet; a CSV line that breaks\n"
    "either is refused with the line number and the engine's message, and the exit code is 1.\n"
    "\n"
    "--locale N sets the table's locale of string comparison: 0 compares UTF-16 code units,\n"
    "any other id collates (1024, the default, is the root collation).\n"
    "\n"
    "--group \"City;...\" sorts the view by those columns first (then by --sort) and prints\n"
    "one line per group in the view's order: the group columns, then the value of each\n"
    "aggregate of --aggregate \"Total=Sum(Balance);N=Count(*);Top=Max(Balance)\" over the\n"
    "group. --group \"\" (or --aggregate alone) aggregates over all rows in one line. An\n"
    "aggregate's error (an unknown column, an expression that is no aggregate) exits with 1.\n"
    "\n"
    "Bad input (an unknown column, a bad type or value, a malformed CSV line) prints a\n"
    "message naming the line or the argument and exits with 1.\n",
    RunQuery,
};

}  // namespace qv
