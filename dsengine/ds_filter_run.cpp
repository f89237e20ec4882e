// The filter evaluator's stack machine: one row through the compiled program, with LIKE and
// the functions.

#include <cmath>

#include "dsengine/ds_filter_internal.h"

namespace qv::dsengine {

using namespace dsfilter;

// Gives LIKE's raw match; Run applies the NOT. Three routes: a pattern computed per row is rebuilt
// and compiled on every call; a constant pattern with a narrow form matches 8-bit text directly;
// all other cases widen the value to UTF-16 first. With the fold flag, the per-row route folds
// only ASCII on both sides. The constant routes fold the value with the 8-bit table or with full
// code-point folding.
bool DsFilter::Impl::RunLike(const Instr& ins, const Value& value, const Value& pattern) {
  const bool append_run = ins.partial != 0;
  if (ins.pattern < 0) {
    // A pattern computed per row: compiled per row.
    std::u16string pat;
    const TextRef p = pattern.Text();
    // Each pattern unit becomes one char16_t of the same number, so an 8-bit byte 0xE9 becomes the
    // unit U+00E9.
    for (std::uint64_t k = 0; k < p.n; ++k)
      pat.push_back(static_cast<char16_t>(p.Unit(k)));
    // Only ASCII is folded here, and the value below is folded the same way so both sides agree;
    // for example 'É' and 'é' stay different on this route.
    if (ins.fold) {
      for (char16_t& ch : pat)
        ch = static_cast<char16_t>(ch < 0x80 ? FoldCodePoint(ch) : ch);
    }
    // A partial compare becomes a trailing %, so the pattern 'ab' matches any value that starts
    // with ab.
    if (append_run)
      pat.push_back(u'%');
    // One buffer per instruction, reused on every row; clear() keeps the previous row's value out
    // of this one.
    std::u16string& v = wide_scratch[ins.scratch];
    v.clear();
    const TextRef t = value.Text();
    for (std::uint64_t k = 0; k < t.n; ++k) {
      const std::uint32_t u = t.Unit(k);
      v.push_back(static_cast<char16_t>(ins.fold && u < 0x80 ? FoldCodePoint(u) : u));
    }
    // kNoEscape16 gives the pattern no escape character. The pattern object is built and dropped
    // on each call.
    return ExprLikePattern<char16_t>(pat, kNoEscape16).Match(v);
  }
  const LikePatterns& lp = patterns[static_cast<std::size_t>(ins.pattern)];
  const TextRef t = value.Text();
  // 8-bit text is matched byte for byte against the narrow form. Wide text, or a pattern with no
  // narrow form, goes on to the UTF-16 route below.
  if (!t.wide && lp.narrow) {
    if (!ins.fold)
      return lp.narrow->Match(std::string_view(reinterpret_cast<const char*>(t.p), t.n));
    std::string& s = scratch[ins.scratch];
    s.resize(t.n);
    // The fold table maps ASCII capitals and the windows-1252 capitals to their small letters; for
    // example 0xC9 becomes 0xE9.
    const auto& fold = Tables().fold;
    for (std::uint64_t k = 0; k < t.n; ++k)
      s[k] = static_cast<char>(fold[t.p[k]]);
    return lp.narrow->Match(s);
  }
  std::u16string& v = wide_scratch[ins.scratch];
  v.clear();
  // k advances inside the loop: Next moves it past a whole surrogate pair, and the 8-bit branch
  // moves it by one byte.
  for (std::uint64_t k = 0; k < t.n;) {
    std::uint32_t cp = t.wide ? t.Next(k) : t.p[k++];
    // Unicode simple case folding on whole code points, unlike the ASCII-only folding of the
    // per-row route.
    if (ins.fold)
      cp = FoldCodePoint(cp);
    // Folding can give a code point above U+FFFF, which needs a surrogate pair; for example
    // 0x1F600 gives 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      v.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      v.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      v.push_back(static_cast<char16_t>(cp));
    }
  }
  return lp.wide->Match(v);
}

// args points at the argc stack slots of the arguments. A null argument gives null. An argument of
// the wrong kind hits an early return that leaves out untouched, and Run passes a default Value,
// which is null.
void DsFilter::Impl::RunFunc(const Instr& ins, Value* args, Value& out) {
  const std::uint32_t argc = ins.arg;
  for (std::uint32_t k = 0; k < argc; ++k) {
    if (args[k].kind == VK::kNull) {
      out = Value::Null();
      return;
    }
  }
  auto text_arg = [&]() -> bool { return args[0].IsText(); };
  switch (ins.func) {
    case Func::kUpper:
    case Func::kLower: {
      if (!text_arg())
        return;
      // The result is written into this instruction's scratch string, and out points into it. That
      // pointer is valid only until this instruction runs again.
      const bool upper = ins.func == Func::kUpper;
      std::string& s = scratch[ins.scratch];
      s.clear();
      const TextRef t = args[0].Text();
      if (!t.wide) {
        // LOWER uses the fold table and UPPER uses the reverse table; both pair the same letters,
        // including 0x9F with 0xFF.
        const auto& table = upper ? Tables().upper : Tables().fold;
        for (std::uint64_t k = 0; k < t.n; ++k)
          s.push_back(static_cast<char>(table[t.p[k]]));
      } else {
        for (std::uint64_t k = 0; k < t.n;) {
          const UChar32 cp = static_cast<UChar32>(t.Next(k));
          // ICU's simple mappings give one code point for one, so the result has the same number
          // of code points as the input.
          const UChar32 m = upper ? u_toupper(cp) : u_tolower(cp);
          // Writes each code unit as two bytes, low byte first, which is the UTF-16LE layout that
          // TextRef reads.
          auto put = [&s](std::uint32_t u) {
            s.push_back(static_cast<char>(u & 0xFF));
            s.push_back(static_cast<char>(u >> 8));
          };
          if (m >= 0x10000) {
            put(0xD800 + ((static_cast<std::uint32_t>(m) - 0x10000) >> 10));
            put(0xDC00 + ((static_cast<std::uint32_t>(m) - 0x10000) & 0x3FF));
          } else {
            put(static_cast<std::uint32_t>(m));
          }
        }
      }
      // out keeps the argument's text kind. n counts code units, so the wide byte count is halved.
      out = args[0];
      out.p = reinterpret_cast<const std::uint8_t*>(s.data());
      out.n = t.wide ? s.size() / 2 : s.size();
      return;
    }
    // start is 1-based; values at or below 1 mean the first unit, and a fraction is cut off. For
    // 'Larkmoor' (n 8), start 2 and length 3: start becomes 1 and len becomes 3, giving 'ark'. A
    // start past the end gives start n and an empty result.
    case Func::kSubstring: {
      if (!text_arg() || !args[1].IsNumber() || (argc == 3 && !args[2].IsNumber()))
        return;
      const long double start_ld = args[1].Number();
      const std::uint64_t n = args[0].n;
      std::uint64_t start =
          start_ld <= 1 ? 0 : static_cast<std::uint64_t>(std::min<long double>(start_ld - 1, n));
      std::uint64_t len = n - start;
      if (argc == 3) {
        const long double l = args[2].Number();
        len = l <= 0 ? 0 : static_cast<std::uint64_t>(std::min<long double>(l, len));
      }
      out = args[0];
      out.p += args[0].kind == VK::kText16 ? 2 * start : start;
      out.n = len;
      return;
    }
    case Func::kTrim:
    case Func::kTrimLeft:
    case Func::kTrimRight: {
      if (!text_arg() || (argc == 2 && !args[1].IsText()))
        return;
      // The character to trim is the first code unit of the optional second argument, or a space.
      // An empty second argument returns the text unchanged.
      std::uint32_t ch = ' ';
      if (argc == 2) {
        if (args[1].n == 0) {
          out = args[0];
          return;
        }
        ch = args[1].Text().Unit(0);
      }
      const TextRef t = args[0].Text();
      std::uint64_t b = 0;
      std::uint64_t e = t.n;
      // TRIMLEFT skips the end loop and TRIMRIGHT skips the start loop. For '  padded  ' TRIM
      // gives b 2 and e 8, a view of 6 units with no copy.
      if (ins.func != Func::kTrimRight) {
        while (b < e && t.Unit(b) == ch)
          ++b;
      }
      if (ins.func != Func::kTrimLeft) {
        while (e > b && t.Unit(e - 1) == ch)
          --e;
      }
      out = args[0];
      out.p += t.wide ? 2 * b : b;
      out.n = e - b;
      return;
    }
    // now_ms is held by Impl rather than read here, so every row of a run sees the same GETDATE
    // value.
    case Func::kGetDate:
      out.kind = VK::kTime;
      out.f = now_ms;
      return;
    default:
      break;
  }
  // The calendar parts of a temporal value.
  if (args[0].kind != VK::kTime)
    return;
  const long double ms = args[0].f;
  // floor puts a negative time into the earlier day, so in_day stays in [0, 86400000); for example
  // ms -1 gives day -1 and in_day 86399999.
  const long double day = std::floor(ms / kMSecsPerDay);
  const long double in_day = ms - day * kMSecsPerDay;
  // DATE keeps the start of the day and TIME keeps the milliseconds into the day; both results
  // stay temporal.
  if (ins.func == Func::kDate || ins.func == Func::kTime) {
    out.kind = VK::kTime;
    out.f = ins.func == Func::kDate ? day * kMSecsPerDay : in_day;
    return;
  }
  // Days outside ±1e9, and NaN, give null; this keeps the int64 cast and the calendar arithmetic
  // in range.
  if (!(std::fabs(day) < 1e9))
    return;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // Day 1 here is 0001-01-01, and adding kDayOne turns it back into the day count that
  // CivilFromDays takes; this reverses TimeStampMSecs.
  CivilFromDays(static_cast<std::int64_t>(day) + kDayOne, y, m, d);
  // For example 45296789 ms gives hour 12, minute 754 % 60 = 34 and second 45296 % 60 = 56.
  const auto ms_of_day = static_cast<std::int64_t>(in_day);
  out.kind = VK::kInt;
  switch (ins.func) {
    case Func::kYear:
      out.i = y;
      break;
    case Func::kMonth:
      out.i = m;
      break;
    case Func::kDay:
      out.i = d;
      break;
    case Func::kHour:
      out.i = ms_of_day / 3600000;
      break;
    case Func::kMinute:
      out.i = ms_of_day / 60000 % 60;
      break;
    // Only SECOND reaches this default, because every other function has already returned.
    default:
      out.i = ms_of_day / 1000 % 60;
      break;
  }
}

// Evaluates the postfix program on one row. Each instruction pops its operands and leaves its
// result in the lowest slot it used. The writes are unchecked, so stack must already hold the
// deepest push the program makes. Only a true Boolean left in stack[0] counts as a match; null,
// which stands for unknown, counts as no match.
bool DsFilter::Impl::Run(std::uint64_t row) {
  Value* sp = stack.data();  // next free slot
  for (const Instr& ins : program) {
    switch (ins.code) {
      case Code::kDirect: {
        // A blank cell gives null. Otherwise the test's result is flipped when negate is set.
        const DsDirectTest& t = direct_tests[ins.arg];
        *sp++ = IsBlank(*t.column, row) ? Value::Null() : Value::Bool(t.test(t, row) != t.negate);
        break;
      }
      case Code::kField:
        *sp++ = ReadColumn(*columns[ins.arg], column_kinds[ins.arg], row);
        break;
      case Code::kConst:
        *sp++ = constants[ins.arg];
        break;
      case Code::kCompare: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        // Any null operand makes the compare unknown, whatever the operator.
        if (l.kind == VK::kNull || r.kind == VK::kNull) {
          l = Value::Null();
          break;
        }
        int c = 0;
        bool ok;
        // A partial compare of two texts checks only the first len units. With partial 4 and r
        // 'Lark', 'Larkmoor' compares 'Lark' with 'Lark' and gives 0; a value shorter than len
        // gives -1.
        if (ins.partial != 0 && l.IsText() && r.IsText()) {
          // A partial compare: the value starts with the constant.
          const std::uint64_t len = std::min<std::uint64_t>(ins.partial, r.n);
          ok = true;
          c = l.n < len ? -1 : CompareText(l.Text().Head(len), r.Text().Head(len), ins.fold);
        } else {
          ok = CompareValues(l, r, ins.fold, c);
        }
        // A pair that cannot be ordered, such as text against a number, gives null and not false.
        if (!ok) {
          l = Value::Null();
          break;
        }
        bool result = false;
        switch (ins.op) {
          case DS_OP_EQ:
            result = c == 0;
            break;
          case DS_OP_NE:
            result = c != 0;
            break;
          case DS_OP_GT:
            result = c > 0;
            break;
          case DS_OP_LT:
            result = c < 0;
            break;
          case DS_OP_GE:
            result = c >= 0;
            break;
          // Every operator other than the five above is handled as <=.
          default:
            result = c <= 0;
            break;
        }
        l = Value::Bool(result);
        break;
      }
      case Code::kLike: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        // A null operand is not text, so it also gives null here.
        if (!l.IsText() || !r.IsText()) {
          l = Value::Null();
          break;
        }
        // DS_OP_NE marks NOT LIKE, which reverses the match.
        l = Value::Bool(RunLike(ins, l, r) != (ins.op == DS_OP_NE));
        break;
      }
      case Code::kIsBlank:
      case Code::kNotBlank: {
        Value& v = sp[-1];
        // A blank test always gives a Boolean, never null.
        v = Value::Bool((v.kind == VK::kNull) == (ins.code == Code::kIsBlank));
        break;
      }
      case Code::kNot: {
        Value& v = sp[-1];
        if (v.kind == VK::kBool)
          v.b = !v.b;
        else
          v = Value::Null();
        break;
      }
      case Code::kAnd:
      case Code::kOr: {
        const Value& r = sp[-1];
        Value& l = sp[-2];
        --sp;
        const bool is_and = ins.code == Code::kAnd;
        const bool l_known = l.kind == VK::kBool;
        const bool r_known = r.kind == VK::kBool;
        // AND: false wins over unknown; OR: true wins over unknown.
        if ((l_known && l.b != is_and) || (r_known && r.b != is_and))
          l = Value::Bool(!is_and);
        else if (l_known && r_known)
          l = Value::Bool(is_and);
        else
          l = Value::Null();
        break;
      }
      case Code::kArith: {
        const Value r = sp[-1];
        Value& l = sp[-2];
        --sp;
        if (l.kind == VK::kNull || r.kind == VK::kNull) {
          l = Value::Null();
          break;
        }
        // Text + text joins the two into scratch. When either side is wide, both are written as
        // UTF-16LE, and each 8-bit byte becomes a unit of the same number.
        if (ins.op == DS_OP_ADD && l.IsText() && r.IsText()) {
          std::string& s = scratch[ins.scratch];
          s.clear();
          const bool wide = l.kind == VK::kText16 || r.kind == VK::kText16;
          for (const Value* part : std::array<const Value*, 2>{&l, &r}) {
            const TextRef t = part->Text();
            if (!wide) {
              s.append(reinterpret_cast<const char*>(t.p), t.n);
              continue;
            }
            for (std::uint64_t k = 0; k < t.n; ++k) {
              const std::uint32_t u = t.Unit(k);
              s.push_back(static_cast<char>(u & 0xFF));
              s.push_back(static_cast<char>(u >> 8));
            }
          }
          l.kind = wide ? VK::kText16 : VK::kText8;
          l.p = reinterpret_cast<const std::uint8_t*>(s.data());
          l.n = wide ? s.size() / 2 : s.size();
          break;
        }
        // time - time gives days as a float. time ± number moves by that many days, so [Born] + 1
        // adds 86400000 ms. number - time, time + time and other operators give null.
        if (l.kind == VK::kTime || r.kind == VK::kTime) {
          if (ins.op == DS_OP_SUB && l.kind == VK::kTime && r.kind == VK::kTime) {
            const long double days = (l.f - r.f) / kMSecsPerDay;
            l = Value();
            l.kind = VK::kFloat;
            l.f = days;
          } else if (ins.op == DS_OP_ADD && (l.IsNumber() || r.IsNumber())) {
            const long double ms = l.kind == VK::kTime ? l.f + r.Number() * kMSecsPerDay
                                                       : r.f + l.Number() * kMSecsPerDay;
            l = Value();
            l.kind = VK::kTime;
            l.f = ms;
          } else if (ins.op == DS_OP_SUB && l.kind == VK::kTime && r.IsNumber()) {
            l.f -= r.Number() * kMSecsPerDay;
          } else {
            l = Value::Null();
          }
          break;
        }
        // Bools count as numbers, worth 1 or 0.
        if (!l.IsNumber() || !r.IsNumber()) {
          l = Value::Null();
          break;
        }
        const long double x = l.Number();
        const long double y = r.Number();
        l = Value();
        switch (ins.op) {
          case DS_OP_ADD:
            l.f = x + y;
            break;
          case DS_OP_SUB:
            l.f = x - y;
            break;
          case DS_OP_MUL:
            l.f = x * y;
            break;
          // Only division is left. A zero divisor leaves l null, so '[Qty] / 0 > 1' is unknown.
          // Every other result is a float, even for two integers.
          default:
            if (y == 0)
              break;
            l.f = x / y;
            break;
        }
        if (ins.op != DS_OP_DIV || y != 0)
          l.kind = VK::kFloat;
        break;
      }
      case Code::kIn: {
        // arg counts the items stacked above the tested value. Resetting sp to items drops them,
        // so the tested value's slot takes the result. A null tested value stays null.
        Value* items = sp - ins.arg;
        Value& tested = items[-1];
        sp = items;
        if (tested.kind == VK::kNull) {
          break;
        }
        bool found = false;
        bool unknown = false;
        // A match ends the loop with true. A null item makes a miss unknown. An item that cannot
        // be compared counts as neither. The items are always compared case-sensitively.
        for (std::uint32_t k = 0; k < ins.arg && !found; ++k) {
          int c = 0;
          if (items[k].kind == VK::kNull)
            unknown = true;
          else if (CompareValues(tested, items[k], false, c))
            found = c == 0;
        }
        tested = found ? Value::Bool(true) : unknown ? Value::Null() : Value::Bool(false);
        break;
      }
      case Code::kFunc: {
        // The arguments are popped and the result goes in the first argument's slot; with no
        // arguments, as for GETDATE, this is a plain push.
        Value* args = sp - ins.arg;
        Value out;
        RunFunc(ins, args, out);
        sp = args;
        *sp++ = out;
        break;
      }
    }
  }
  return stack[0].kind == VK::kBool && stack[0].b;
}

}  // namespace qv::dsengine
