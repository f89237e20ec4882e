// qvtool gen [--rows N] [--seed S] DIR: writes DIR/customer.fds and DIR/customer.csv from the same
// deterministic rows (the benchmark's data). Same rows and seed, same bytes.

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_packet_writer.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_table.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/stream.h"
#include "platform/rtl/text_convert.h"
#include "storage/bin_storage.h"
#include "tools/csv_reader.h"
#include "tools/packet_table.h"
#include "tools/qvtool.h"
#include "tools/sqlite_bench.h"

namespace qv {
namespace {

using DT = TQvDataType;

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  // s_ is the whole state, so the same seed always gives the same sequence, which is what makes
  // gen repeat byte for byte.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // Each call adds the fixed increment to the state, then mixes a copy with two xor-shift-multiply
  // rounds; the state itself only ever moves by the increment.
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 <= result < n
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  // Uses the array's own length N. Adding an entry to a table widens the choice with no other
  // edit, but it changes every row drawn after it for a given seed.
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t s_;
};

// The name tables are UTF-8. Contact names use them as they are, while mail addresses pass them
// through MailPart.
constexpr const char* kFirst[] = {
    "Anna",    "Björn",   "Chloé",    "Dávid",  "Elif",   "François", "Grete",  "Hélène",
    "Ingrid",  "Jürgen",  "Kateřina", "Łukasz", "Maëlle", "Nuño",     "Oskar",  "Paulína",
    "Quentin", "Renée",   "Søren",    "Tomáš",  "Úrsula", "Viktor",   "Wiebke", "Xavière",
    "Yusuf",   "Zoë",     "Ahmed",    "Bogdan", "Carmen", "Dmitri",   "Emma",   "Farida",
    "Giulia",  "Hiroshi", "Isabel",   "José",   "Kaja",   "Lars",     "Mei",    "Noémie",
    "Olga",    "Pedro",   "Raúl",     "Sofía",  "Teodor", "Ulla",     "Vera",   "William"};
constexpr const char* kLast[] = {
    "Andersen",  "Błaszczyk",  "Castaño",   "Dvořák",   "Eriksson", "Fernández", "Gößmann",
    "Hansen",    "Işık",       "Jovanović", "Kowalski", "Lefèvre",  "Müller",    "Nørgaard",
    "O'Brien",   "Perić",      "Quiñones",  "Rossi",    "Schäfer",  "Tanaka",    "Ueda",
    "Virtanen",  "Wiśniewski", "Xu",        "Yılmaz",   "Zapata",   "Bauer",     "Costa",
    "Dubois",    "Esposito",   "Fischer",   "García",   "Horváth",  "Ivanova",   "Jensen",
    "Kovačević", "Lindqvist",  "Moreau",    "Novák",    "Olsen",    "Popescu",   "Renard"};
// A company name takes three draws, one from kCompanyA, one from kCompanyB and one from
// kCompanySuffix. The three empty suffixes make no suffix 3 in 13, against 1 in 13 for each legal
// form.
constexpr const char* kCompanyA[] = {
    "Nordlicht", "Alder",     "Cobalt",    "Brightwater", "Sølvberg", "Étoile",    "Kestrel",
    "Graniteau", "Vinterhav", "Ashford",   "Bellmont",    "Corvid",   "Dunmore",   "Eberhardt",
    "Fjordline", "Glenholm",  "Harbourne", "Isarwerk",    "Juniper",  "Kronberg",  "Lumière",
    "Marlowe",   "Nebelhorn", "Oakridge",  "Pemberton",   "Quayside", "Rosenthal", "Saltmarsh",
    "Thornbury", "Umbria",    "Valmont",   "Westerlund",  "Ystad",    "Zephyr",    "Largo",
    "Lark",      "Moorfield", "Larkspur",  "Moorcroft"};
constexpr const char* kCompanyB[] = {
    "Traders",   "Outfitters", "Logistik", "& Söhne",  "Imports",  "Holdings", "Bakery",
    "Werkstatt", "Consulting", "Marine",   "Textiles", "Electric", "Foods",    "Handel",
    "Partners",  "Studio",     "Supply",   "Garden",   "Books",    "Média"};
constexpr const char* kCompanySuffix[] = {
    "",      "",    "",    " GmbH",       " Ltd",    " AB",  " S.A.",
    " SARL", " AS", " Oy", " sp. z o.o.", " s.r.o.", " Inc."};
constexpr const char* kStreet[] = {
    "Hauptstraße", "Rue de la Paix", "Storgatan", "Calle Mayor", "Via Roma",    "Ulica Długa",
    "High Street", "Kongens Gade",   "Nábřeží",   "Åsgatan",     "Rua Augusta", "Bahnhofstraße",
    "Ringvägen",   "Grand-Rue",      "Mill Lane", "Kirkegata",   "Váci utca",   "Église Street"};
struct Place {
  const char* city;
  const char* region;  // nullptr: none
  const char* country;
  const char* postal;  // pattern: 9 a digit, A a letter
  const char* phone;   // country code
};
// Each place keeps city, region, country, postal pattern and dialling code together, so one Pick
// gives a matching address. A nullptr region becomes a null Region value.
constexpr Place kPlaces[] = {
    {"München", "Bayern", "Germany", "99999", "+49"},
    {"Köln", "Nordrhein-Westfalen", "Germany", "99999", "+49"},
    {"Zürich", "ZH", "Switzerland", "9999", "+41"},
    {"Genève", "GE", "Switzerland", "9999", "+41"},
    {"Paris", "Île-de-France", "France", "99999", "+33"},
    {"Lyon", "Auvergne-Rhône-Alpes", "France", "99999", "+33"},
    {"Malmö", "Skåne", "Sweden", "999 99", "+46"},
    {"Göteborg", "Västra Götaland", "Sweden", "999 99", "+46"},
    {"Oslo", nullptr, "Norway", "9999", "+47"},
    {"Tromsø", "Troms", "Norway", "9999", "+47"},
    {"København", nullptr, "Denmark", "9999", "+45"},
    {"Århus", "Midtjylland", "Denmark", "9999", "+45"},
    {"Kraków", "Małopolskie", "Poland", "99-999", "+48"},
    {"Łódź", "Łódzkie", "Poland", "99-999", "+48"},
    {"Praha", nullptr, "Czechia", "999 99", "+420"},
    {"Brno", "Jihomoravský", "Czechia", "999 99", "+420"},
    {"Madrid", "Madrid", "Spain", "99999", "+34"},
    {"A Coruña", "Galicia", "Spain", "99999", "+34"},
    {"Lisboa", nullptr, "Portugal", "9999-999", "+351"},
    {"Milano", "Lombardia", "Italy", "99999", "+39"},
    {"Reykjavík", nullptr, "Iceland", "999", "+354"},
    {"Helsinki", "Uusimaa", "Finland", "99999", "+358"},
    {"Budapest", nullptr, "Hungary", "9999", "+36"},
    {"İstanbul", "Marmara", "Türkiye", "99999", "+90"},
    {"Manchester", "Greater Manchester", "United Kingdom", "A99 9AA", "+44"},
    {"Edinburgh", "Scotland", "United Kingdom", "AA9 9AA", "+44"},
    {"Dublin", "Leinster", "Ireland", "A99 A9A9", "+353"},
    {"Wien", nullptr, "Austria", "9999", "+43"},
};
constexpr const char* kMailDomains[] = {"example.com", "mail.test", "post.example", "firma.example",
                                        "courrier.test"};
// Whole percentages, divided by 100 in MakeCustomer, so 19 becomes 0.19.
constexpr std::int64_t kTaxRatesPct[] = {0, 5, 7, 10, 19, 20, 21, 25};

// Lower-case ASCII for mail addresses: accented letters become their base letters.
std::string MailPart(std::string_view utf8) {
  // kFrom and kTo pair up by position, 68 entries each. The character at index k of kFrom becomes
  // the letter at index k of kTo, so any change to one table must be made to the other.
  static const std::u16string_view kFrom =
      u"àáâãäåçèéêëìíîïñòóôõöøùúûüýÿłśżźčřşığőńęąěšžťůďđŁŚŻŹČŘŞİĞŐŃĘĄĚŠŽŤŮĎĐ";
  static const std::string_view kTo =
      "aaaaaaceeeeiiiinoooooouuuuyylszzcrsigoneaesztuddlszzcrsigoneaesztudd";
  std::string out;
  for (char16_t ch : Utf8ToUtf16(utf8)) {
    // ASCII keeps only letters and digits, lowered. So O'Brien gives obrien, and spaces, hyphens
    // and apostrophes vanish.
    if (ch < 0x80) {
      if (std::isalnum(ch))
        out += static_cast<char>(std::tolower(ch));
      continue;
    }
    char16_t lower = ch;
    // Upper-case Latin-1 letters lie in 0xC0..0xDE, 0x20 below their lower-case forms, and 0xD7
    // (the multiplication sign) is skipped. Upper-case letters outside that block need their own
    // entry in kFrom, as Ł and Š have.
    if (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)
      lower = static_cast<char16_t>(ch + 0x20);
    if (lower == u'ß') {
      out += "ss";
    } else if (lower == u'æ') {
      out += "ae";
    } else if (std::size_t k = kFrom.find(lower); k != std::u16string_view::npos) {
      out += kTo[k];
    }
  }
  return out;
}

// Draws one value for each '9' or 'A', so the pattern decides how many draws a row uses and with
// it every later row. The pattern 999 99 takes five draws and may give 417 02.
std::string FromPattern(Rng& rng, std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '9')
      out += static_cast<char>('0' + rng.Below(10));
    else if (c == 'A')
      out += static_cast<char>('A' + rng.Below(26));
    else
      out += c;
  }
  return out;
}

// One generated row. The has_* flags and a nullptr region mark values that every writer stores as
// null, while the strings keep their drawn text either way.
struct Customer {
  std::int32_t cust_no = 0;
  std::string company, contact, street, city, postal, country, phone, email;
  const char* region = nullptr;
  bool has_phone = true, has_email = true, has_contact = true;
  Currency credit;
  double tax = 0;
  double since = 0;
};

// The row at `i` of `rows`: random but fixed by the seed, with the one "Larkmoor" at 90% and
// its near misses before it.
Customer MakeCustomer(Rng& rng, std::int64_t i, std::int64_t rows) {
  Customer c;
  c.cust_no = static_cast<std::int32_t>(1000 + i);
  // Integer division places the rows. For 1000000 rows, the near misses sit at 100000, 300000,
  // 500000 and 700000, and Larkmoor sits at 900000. For 2 rows, Larkmoor is at 1, while larkmoor
  // and LARKMOOR both fall on 0, where the later entry wins.
  const std::int64_t larkmoor = rows * 9 / 10;
  struct Near {
    std::int64_t at;
    const char* name;
  };
  const Near near[] = {{rows / 10, "larkmoor"},
                       {rows * 3 / 10, "LARKMOOR"},
                       {rows / 2, "Larkmoor Ltd"},
                       {rows * 7 / 10, "Larkmoo"}};
  // The company parts are drawn even when the name is then replaced. That way every row uses the
  // same draws, and a special name doesn't shift the rows after it.
  c.company =
      std::string(rng.Pick(kCompanyA)) + ' ' + rng.Pick(kCompanyB) + rng.Pick(kCompanySuffix);
  // This check comes first, so when a small row count puts a near miss on the same index, that row
  // is still Larkmoor and there is exactly one.
  if (i == larkmoor) {
    c.company = "Larkmoor";
  } else {
    for (const Near& n : near) {
      if (i == n.at)
        c.company = n.name;
    }
  }
  const std::string first = rng.Pick(kFirst);
  const std::string last = rng.Pick(kLast);
  c.contact = first + ' ' + last;
  // One contact in 50, one phone in 20 and one email in 8 end up null. Each flag costs one draw
  // even when the value is present.
  c.has_contact = rng.Below(50) != 0;
  c.street = std::string(rng.Pick(kStreet)) + ' ' + std::to_string(1 + rng.Below(240));
  const Place& p = rng.Pick(kPlaces);
  c.city = p.city;
  c.region = p.region;
  c.country = p.country;
  c.postal = FromPattern(rng, p.postal);
  c.phone = std::string(p.phone) + ' ' + FromPattern(rng, "99 999 9999");
  c.has_phone = rng.Below(20) != 0;
  c.email = MailPart(first) + '.' + MailPart(last) + std::to_string(rng.Below(100)) + '@' +
            rng.Pick(kMailDomains);
  c.has_email = rng.Below(8) != 0;
  // Credit is one of 201 steps, from 0 to 200 times 500*10000 raw units.
  c.credit = Currency::FromRaw(static_cast<std::int64_t>(rng.Below(201)) * 500 * 10000);
  c.tax = static_cast<double>(kTaxRatesPct[rng.Below(8)]) / 100.0;
  // A day between 1990-01-01 and 2024-12-31 with a time to the second.
  const double day0 = EncodeDate(1990, 1, 1);
  // Below(12784) gives offsets 0 to 12783 from 1990-01-01. Offset 12783, counting the nine leap
  // days, lands on 2024-12-31. The fraction then adds a whole number of seconds out of 86400.
  const double day = day0 + rng.Below(12784);
  c.since = day + static_cast<double>(rng.Below(86400)) / 86400.0;
  return c;
}

struct GenArgs {
  std::int64_t rows = 1000000;
  std::uint64_t seed = 20240229;
  std::string dir;
};

// Options may come before or after DIR, and a repeated option keeps its last value. On failure, it
// writes the reason to err and returns false.
bool ParseGenArgs(std::span<const std::string_view> args, GenArgs& g, std::ostream& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--rows" || a == "--seed") {
      if (i + 1 >= args.size()) {
        err << "qvtool gen: " << a << " needs a value\n";
        return false;
      }
      const std::string_view v = args[++i];
      std::uint64_t n = 0;
      // Parsing into an unsigned value rejects a sign, and the end check rejects trailing text, so
      // 12x and -5 are both bad. The limit of 100000000 rows keeps the int64 count and CustNo =
      // 1000 + i within int32.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() ||
          (a == "--rows" && (n == 0 || n > 100000000))) {
        err << "qvtool gen: bad " << a << " \"" << v << "\"\n";
        return false;
      }
      if (a == "--rows")
        g.rows = static_cast<std::int64_t>(n);
      else
        g.seed = n;
    } else if (a.starts_with("--") || !g.dir.empty()) {
      err << "qvtool gen: unexpected argument \"" << a << "\"; see qvtool gen --help\n";
      return false;
    } else {
      g.dir = a;
    }
  }
  if (g.dir.empty()) {
    err << "qvtool gen: expected DIR; see qvtool gen --help\n";
    return false;
  }
  return true;
}

// The column order here is the one CustomerRow indexes into: CustNo at 0, the texts at 1 to 9,
// CreditLimit at 10, TaxRate at 11 and Since at 12. AddCustomerFields and CustomerSqliteColumns
// repeat the same order.
void AddCustomerColumns(TQvDatSTable& t) {
  auto str = [&](const char* name, std::uint32_t size) {
    t.Columns().Add(name, DT::dtWideString).SetSize(size);
  };
  t.Columns().Add("CustNo", DT::dtInt32);
  str("Company", 40);
  str("Contact", 40);
  str("Street", 40);
  str("City", 30);
  str("Region", 30);
  str("PostalCode", 12);
  str("Country", 30);
  str("Phone", 24);
  str("Email", 60);
  t.Columns().Add("CreditLimit", DT::dtCurrency);
  t.Columns().Add("TaxRate", DT::dtDouble);
  t.Columns().Add("Since", DT::dtDateTime);
}

// The customer fields of the packet, in the table's column order.
void AddCustomerFields(dsengine::PacketWriter& w) {
  auto wide = [&](const char* name, std::uint32_t size) {
    w.AddField(name, DS_TYPE_WIDESTRING, 0, size);
  };
  w.AddField("CustNo", DS_TYPE_INT32);
  wide("Company", 40);
  wide("Contact", 40);
  wide("Street", 40);
  wide("City", 30);
  wide("Region", 30);
  wide("PostalCode", 12);
  wide("Country", 30);
  wide("Phone", 24);
  wide("Email", 60);
  w.AddField("CreditLimit", DS_TYPE_FLOAT, DS_SUB_MONEY);
  w.AddField("TaxRate", DS_TYPE_FLOAT);
  w.AddField("Since", DS_TYPE_DATETIME);
}

std::vector<SqliteColumn> CustomerSqliteColumns() {
  const char* text[] = {"Company",    "Contact", "Street", "City", "Region",
                        "PostalCode", "Country", "Phone",  "Email"};
  std::vector<SqliteColumn> cols{{"CustNo", SqliteType::kInteger}};
  for (const char* t : text)
    cols.push_back({t, SqliteType::kText});
  cols.push_back({"CreditLimit", SqliteType::kReal});
  cols.push_back({"TaxRate", SqliteType::kReal});
  // Since goes to SQLite as text in DateTimeText form, not as a number.
  cols.push_back({"Since", SqliteType::kText});
  return cols;
}

// The customer's text columns, Company to Email in column order; a missing value is empty.
std::array<std::optional<std::string_view>, 9> CustomerTexts(const Customer& c) {
  auto when = [](bool present, std::string_view v) {
    return present ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return {c.company,
          when(c.has_contact, c.contact),
          c.street,
          c.city,
          c.region != nullptr ? std::optional<std::string_view>(c.region) : std::nullopt,
          c.postal,
          c.country,
          when(c.has_phone, c.phone),
          when(c.has_email, c.email)};
}

void AppendCustomer(dsengine::PacketWriter& w, const Customer& c) {
  w.AppendInt(c.cust_no);
  // Texts go in as UTF-16 wide strings. A missing one becomes an explicit null, so every row
  // carries the same number of fields.
  for (const std::optional<std::string_view>& v : CustomerTexts(c)) {
    if (v)
      w.AppendWide(Utf8ToUtf16(*v));
    else
      w.AppendNull();
  }
  w.AppendFloat(c.credit.ToDouble());
  w.AppendFloat(c.tax);
  // Milliseconds since the first day of year 1.
  w.AppendFloat((c.since + static_cast<double>(kDateDelta)) * static_cast<double>(kMSecsPerDay));
  w.EndRow();
}

void AppendCustomer(SqliteTableWriter& db, const Customer& c) {
  // col also advances for nulls, so each value keeps its column index.
  int col = 0;
  db.Int(col++, c.cust_no);
  for (const std::optional<std::string_view>& v : CustomerTexts(c)) {
    if (v)
      db.Text(col++, *v);
    else
      db.Null(col++);
  }
  db.Real(col++, c.credit.ToDouble());
  db.Real(col++, c.tax);
  db.Text(col++, DateTimeText(c.since));
  db.EndRow();
}

// A new row of `t` (not added to it) with the customer's values.
std::unique_ptr<TQvDatSRow> CustomerRow(TQvDatSTable& t, const Customer& c) {
  std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
  row->SetData(0, Variant(c.cust_no));
  std::int32_t col = 1;
  for (const std::optional<std::string_view>& v : CustomerTexts(c)) {
    if (v)
      row->SetData(col, Variant::FromUtf8(*v));
    // A missing value skips SetData, so that column of the row is left unset.
    ++col;
  }
  // The fixed indexes 10 to 12 rely on exactly nine text columns following CustNo.
  row->SetData(10, Variant(c.credit));
  row->SetData(11, Variant(c.tax));
  row->SetData(12, Variant::FromDateTime(c.since));
  return row;
}

// Calls `each(customer)` for every generated row, in order. Each pass makes the same rows again
// from the seed, so that no pass keeps what another one needs.
template <class Each>
void ForEachCustomer(const GenArgs& g, const Each& each) {
  // Starts a fresh Rng from the seed each time, so every pass sees the same customers in the same
  // order; MakeCustomer's draw order is what fixes them.
  Rng rng(g.seed);
  for (std::int64_t i = 0; i < g.rows; ++i)
    each(MakeCustomer(rng, i, g.rows));
}

// The rows that stream out as they are made: the SQLite database and the CSV file.
void WriteStreamedFiles(const GenArgs& g, TQvDatSTable& t, const std::string& csv,
                        const std::string& db_path) {
  SqliteTableWriter db(db_path, "Customer", CustomerSqliteColumns());
  std::ofstream f(csv, std::ios::binary | std::ios::trunc);
  if (!f)
    throw QueryError("cannot create \"" + csv + "\"");
  // A 1 MiB stream buffer, installed before any output so that it takes effect, means fewer writes
  // to the file.
  std::vector<char> buffer(1 << 20);
  f.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  PrintCsvHeader(f, t);
  // The column types are read once here and reused for every CSV row.
  std::vector<DT> types;
  for (std::int32_t i = 0; i < t.Columns().Count(); ++i)
    types.push_back(t.Columns().ItemsI(i).DataType());
  ForEachCustomer(g, [&](const Customer& c) {
    AppendCustomer(db, c);
    PrintCsvRow(f, *CustomerRow(t, c), types);
  });
  // The flush surfaces a write error before the SQLite commit, so a failed CSV throws and Commit
  // is never reached.
  f.flush();
  if (!f)
    throw QueryError("cannot write \"" + csv + "\"");
  db.Commit();
}

int RunGen(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  GenArgs g;
  if (!ParseGenArgs(args, g, err))
    return kToolUsage;
  try {
    std::error_code ec;
    // create_directories succeeds when DIR already exists. The error-code form turns any other
    // failure into a QueryError for the catch below.
    std::filesystem::create_directories(g.dir, ec);
    if (ec)
      throw QueryError("cannot create the folder \"" + g.dir + "\": " + ec.message());
    // Both registrations happen before any storage is opened or saved.
    RegisterBinStorage();
    RegisterEngineStorage();
    const std::string fds = g.dir + "/customer.fds";
    const std::string csv = g.dir + "/customer.csv";
    const std::string cds = g.dir + "/customer.cds";
    TQvDatSManager manager;
    TQvDatSTable& t = manager.Tables().Add("Customer");
    AddCustomerColumns(t);
    // One pass per file that must be whole in memory before it is written, so that only one
    // of them is held at a time.
    WriteStreamedFiles(g, t, csv, g.dir + "/customer.db");
    {
      // The same rows as a packet of the external engine.
      dsengine::PacketWriter packet;
      // Fields go in before any row. The block ends before the table is filled, so the packet
      // writer is released first.
      AddCustomerFields(packet);
      ForEachCustomer(g, [&](const Customer& c) { AppendCustomer(packet, c); });
      WritePacketFile(cds, packet.Finish());
    }
    // Fetched rows are unchanged rows: one buffer each, the form the loader reads fastest.
    TQvDatSLoadState ls;
    // EndLoadData must follow with the same ls; every row between them is added in load mode.
    t.BeginLoadData(ls, TQvDatSHandleMode::lmHavyFetching);
    // Sized from --rows before the pass, so the row list knows the whole count before the first
    // Add.
    t.Rows().ReserveLoaded(static_cast<std::size_t>(g.rows));
    ForEachCustomer(g, [&](const Customer& c) { t.Rows().Add(CustomerRow(t, c)); });
    t.EndLoadData(ls);
    IntfPtr<IQvStanStorage> st(new TQvBinStorage);
    // The .fds is written last, from the whole table held in memory.
    st->Open(nullptr, fds, nullptr, TQvStorageMode::smWrite);
    SaveManagerToStorage(manager, *st);
    st->Close();
    out << "wrote " << g.rows << " rows to " << fds << ", " << csv << ", " << cds << " and "
        << g.dir << "/customer.db\n";
    return kToolOk;
  } catch (const std::exception& e) {
    err << "qvtool gen: " << e.what() << "\n";
    return kToolFailed;
  }
}

}  // namespace

// The help text's column list mirrors AddCustomerColumns, so the two must be kept in step.
const QvToolCommand kGenCommand = {
    "gen",
    "write the benchmark's customer.fds, .csv, .cds and .db",
    "Usage: qvtool gen [--rows N] [--seed S] DIR\n"
    "\n"
    "Writes DIR/customer.fds (the binary storage format), DIR/customer.csv (the value forms\n"
    "of qvtool query, with a header line), DIR/customer.cds (a packet of the external dataset\n"
    "engine) and DIR/customer.db (SQLite, the reference) from the same rows: table \"Customer\" "
    "with CustNo\n"
    "Int32, Company WideString(40), Contact WideString(40), Street WideString(40), City\n"
    "WideString(30), Region WideString(30), PostalCode WideString(12), Country WideString(30),\n"
    "Phone WideString(24), Email WideString(60), CreditLimit Currency, TaxRate Double and\n"
    "Since DateTime. Names mix languages and accents; some values are null. Exactly one\n"
    "Company is \"Larkmoor\", at 90% of the rows, with near misses before it. N defaults to\n"
    "1000000; the same N and S give the same bytes.\n",
    RunGen,
};

}  // namespace qv
