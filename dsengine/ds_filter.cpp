// The filter evaluator's entry: validation of an expression's bytes and their compilation into
// direct tests or a program; the texts of its statuses.

#include "dsengine/ds_filter.h"

#include <ctime>

#include "dsengine/ds_filter_internal.h"

namespace qv::dsengine {

using namespace dsfilter;

// ---------------------------------------------------------------------------------------------
// Validation and compilation.

namespace {

// A node's decoded form: its class, its operator and up to four 16-bit operands. Only the first
// OperandCount(cls) operands are filled; the rest stay zero.
struct NodeView {
  std::uint32_t cls = 0;
  std::uint32_t op = 0;
  std::array<std::uint16_t, 4> operands{};
};

// Gives the number of 16-bit operands that follow a node's 8-byte class and operator words. An
// unknown class gives -1, which Node and Peek reject. A compare node, for example, spans 8 + 2 * 4
// = 16 bytes of the node area.
int OperandCount(std::uint32_t cls) {
  switch (cls) {
    case DS_NODE_UNARY:
      return 1;
    case DS_NODE_BINARY:
      return 2;
    case DS_NODE_COMPARE:
      return 4;
    case DS_NODE_FIELD:
      return 2;
    case DS_NODE_CONST:
      return 3;
    case DS_NODE_FUNC:
      return 2;
    case DS_NODE_LIST_ELEM:
      return 2;
    default:
      return -1;
  }
}

// Decodes the constant node `n` over the literal area [lit, lit + lit_size).
bool DecodeConstantAt(const std::uint8_t* lit, std::size_t lit_size, const NodeView& n, Value& v) {
  // The three operands are the constant's type code, its byte size and its offset in the literal
  // area.
  const std::uint32_t code = n.operands[0];
  const std::size_t size = n.operands[1];
  const std::size_t at = n.operands[2];
  // Written as size > lit_size - at rather than at + size > lit_size, so the sum cannot wrap. An
  // offset equal to lit_size passes only with size 0.
  if (at > lit_size || size > lit_size - at)
    return false;
  const std::uint8_t* p = lit + at;
  // Widens 1-, 2-, 4- or 8-byte integers to int64, sign- or zero-extended by is_signed. An 8-byte
  // value is read as signed either way. Any other size fails.
  auto integer = [&](bool is_signed) {
    v.kind = VK::kInt;
    switch (size) {
      case 1:
        v.i = is_signed ? std::int64_t{LoadAs<std::int8_t>(p)} : std::int64_t{p[0]};
        return true;
      case 2:
        v.i = is_signed ? std::int64_t{LoadAs<std::int16_t>(p)} : std::int64_t{Load16(p)};
        return true;
      case 4:
        v.i = is_signed ? std::int64_t{LoadAs<std::int32_t>(p)} : std::int64_t{Load32(p)};
        return true;
      case 8:
        v.i = LoadAs<std::int64_t>(p);
        return true;
      default:
        return false;
    }
  };
  bool ok = false;
  switch (code) {
    case 1: {
      // Code 1 is 8-bit text that ends at the first zero byte, or at the slot's end when there is
      // none. For example, size 10 with a zero at index 3 gives n = 3.
      const void* zero = std::memchr(p, 0, size);
      v.kind = VK::kText8;
      v.p = p;
      v.n = zero != nullptr ? static_cast<const std::uint8_t*>(zero) - p : size;
      ok = true;
      break;
    }
    case 26:
    case 0x1007:
      // These codes begin with a 16-bit byte count, which must be even and fit after the 2-byte
      // prefix. Size 10 holding a count of 6 gives 3 code units at p + 2. A count of 7 or 10
      // fails.
      if (size >= 2) {
        const std::size_t bytes = Load16(p);
        ok = bytes % 2 == 0 && bytes + 2 <= size;
        v.kind = VK::kText16;
        v.p = p + 2;
        v.n = bytes / 2;
      }
      break;
    case 4:
      // Any nonzero byte among 1 to 8 bytes makes the value true.
      ok = size >= 1 && size <= 8;
      v = Value::Bool(std::any_of(p, p + size, [](std::uint8_t b) { return b != 0; }));
      break;
    case 5:
    case 6:
    case 18:
    case 19:
    case 28:
      ok = integer(true);
      break;
    case 12:
    case 13:
    case 29:
      ok = integer(false);
      break;
    case 7:
    case 14:
    case 27:
      v.kind = VK::kFloat;
      // The kind is set even for a rejected size; ok carries the failure.
      ok = size == 8 || size == 4;
      if (size == 8)
        v.f = LoadAs<double>(p);
      else if (size == 4)
        v.f = LoadAs<float>(p);
      break;
    case 8:
    case 25: {
      Decimal d;
      // The decode only validates the bytes. The Value keeps the raw pointer and size, not the
      // decoded form.
      ok = DecodeDecimal(p, size, d);
      v.kind = VK::kDecimal;
      v.p = p;
      v.n = size;
      break;
    }
    case 2:
      // A 32-bit count scaled by kMSecsPerDay. For example, 2 becomes 2 * kMSecsPerDay
      // milliseconds.
      ok = size == 4;
      v.kind = VK::kTime;
      v.f = ok ? static_cast<long double>(LoadAs<std::int32_t>(p)) * kMSecsPerDay : 0;
      break;
    case 10:
      ok = size == 4;
      v.kind = VK::kTime;
      // Code 10's 32-bit value is stored unscaled.
      v.f = ok ? LoadAs<std::int32_t>(p) : 0;
      break;
    case 11:
      ok = size == 8;
      v.kind = VK::kTime;
      v.f = ok ? LoadAs<double>(p) : 0;
      break;
    case 24:
    case 36:
      // Needs at least 16 bytes, which TimeStampMSecs converts to milliseconds.
      ok = size >= 16;
      v.kind = VK::kTime;
      v.f = ok ? TimeStampMSecs(p) : 0;
      break;
    case 9:
    case 15:
      // Raw bytes of any size, zero included.
      ok = true;
      v.kind = VK::kBytes;
      v.p = p;
      v.n = size;
      break;
    default:
      // An unknown type code leaves ok false, which DecodeConstant turns into
      // kDsFilterBadConstant.
      break;
  }
  return ok;
}

// Holds the state of one compilation. It walks the tree depth-first from offset 0 and appends
// postfix instructions to impl.program. Constants, direct tests, patterns and scratch entries go
// into impl. height follows the stack depth the program will reach at run time.
struct Compiler {
  Compiler(std::span<const std::uint8_t> e, std::span<const DsColumnData> c, DsFilter::Impl& i)
      : expr(e), columns(c), impl(i) {}

  std::span<const std::uint8_t> expr;
  std::span<const DsColumnData> columns;
  DsFilter::Impl& impl;
  // The byte sizes of the node area (header end to literal_start) and the literal area
  // (literal_start to total). ReadHeader sets both.
  std::size_t node_size = 0;
  std::size_t literal_start = 0;
  std::size_t literal_size = 0;
  // Holds one flag per byte offset of the node area; Node sets the flag at a node's starting
  // offset.
  std::vector<bool> visited;
  std::vector<std::int32_t> column_slot;  // per field number - 1: slot in impl.columns or -1
  std::uint32_t status = kDsFilterOk;
  // The current nesting of Compile calls, bounded by kDsFilterMaxDepth.
  int depth = 0;
  std::size_t height = 0;  // stack height while emitting
  // The largest height seen; impl.stack is sized from it after compilation.
  std::size_t max_height = 0;

  // Keeps only the first failure, so the status reported deep in the tree survives as the
  // recursion unwinds. It always returns false, so callers can write return Fail(...).
  bool Fail(std::uint32_t s) {
    if (status == kDsFilterOk)
      status = s;
    return false;
  }

  // Must run before any node is read, since it sets the area bounds and sizes visited and
  // column_slot.
  bool ReadHeader() {
    if (expr.size() < DS_FILTER_HEADER_SIZE ||
        Load16(expr.data() + DS_FH_VERSION) != DS_FILTER_VERSION)
      return Fail(kDsFilterBadHeader);
    const std::size_t total = Load16(expr.data() + DS_FH_SIZE);
    const std::size_t node_start = Load16(expr.data() + DS_FH_NODE_START);
    literal_start = Load16(expr.data() + DS_FH_LITERAL_START);
    // Bytes past total are ignored. Nodes must start right after the header, and literals lie
    // between the header's end and total.
    if (total > expr.size() || node_start != DS_FILTER_HEADER_SIZE ||
        literal_start < DS_FILTER_HEADER_SIZE || literal_start > total)
      return Fail(kDsFilterBadHeader);
    // For example, literal_start = header size + 40 and total = literal_start + 20 give 40 bytes
    // of nodes and 20 of literals.
    node_size = literal_start - DS_FILTER_HEADER_SIZE;
    literal_size = total - literal_start;
    visited.assign(node_size, false);
    column_slot.assign(columns.size(), -1);
    return true;
  }

  // Reads the node at `offset` of the node area, once.
  bool Node(std::size_t offset, NodeView& out) {
    if (offset + 8 > node_size)
      return Fail(kDsFilterBadNode);
    // A node reached a second time stops compilation with kDsFilterNodeReused. A cycle or shared
    // subtree in the bytes therefore cannot loop or repeat work.
    if (visited[offset])
      return Fail(kDsFilterNodeReused);
    visited[offset] = true;
    const std::uint8_t* p = expr.data() + DS_FILTER_HEADER_SIZE + offset;
    out.cls = Load32(p);
    out.op = Load32(p + 4);
    const int count = OperandCount(out.cls);
    // The operands must fit as well. A compare node at offset 0 needs node_size >= 16.
    if (count < 0 || offset + 8 + 2 * static_cast<std::size_t>(count) > node_size)
      return Fail(kDsFilterBadNode);
    for (int k = 0; k < count; ++k)
      out.operands[k] = Load16(p + 8 + 2 * k);
    return true;
  }

  // Returns a pointer to `size` bytes at `offset` of the literal area. Out of bounds, it records
  // kDsFilterBadNode and returns nullptr, using the same wrap-free check as DecodeConstantAt.
  const std::uint8_t* Literal(std::size_t offset, std::size_t size) {
    if (offset > literal_size || size > literal_size - offset) {
      Fail(kDsFilterBadNode);
      return nullptr;
    }
    return expr.data() + literal_start + offset;
  }

  void Emit(Instr ins, int pops, int pushes) {
    // Pops come off before pushes are added. An AND at height 2 pops 2 and pushes 1, leaving
    // height 1.
    height = height - static_cast<std::size_t>(pops) + static_cast<std::size_t>(pushes);
    max_height = std::max(max_height, height);
    impl.program.push_back(ins);
  }

  // Adds one entry to both scratch and wide_scratch, so the returned index serves for both;
  // instructions keep it in ins.scratch.
  std::uint32_t NewScratch() {
    impl.scratch.emplace_back();
    impl.wide_scratch.emplace_back();
    return static_cast<std::uint32_t>(impl.scratch.size() - 1);
  }

  // The column slot of field number `field_no`.
  bool ColumnSlot(std::uint32_t field_no, std::uint32_t& slot) {
    // Field numbers are 1-based. Each distinct field gets a slot on first use and reuses it
    // afterwards, so impl.columns holds each column once. For example, fields 3, 1, 3 get slots 0,
    // 1, 0.
    if (field_no < 1 || field_no > columns.size())
      return Fail(kDsFilterBadField);
    std::int32_t& s = column_slot[field_no - 1];
    if (s < 0) {
      ColKind kind;
      // A column whose kind cannot be read fails with kDsFilterBadField, and its entry stays -1.
      if (!ColumnKind(columns[field_no - 1], kind))
        return Fail(kDsFilterBadField);
      s = static_cast<std::int32_t>(impl.columns.size());
      impl.columns.push_back(&columns[field_no - 1]);
      impl.column_kinds.push_back(kind);
    }
    slot = static_cast<std::uint32_t>(s);
    return true;
  }

  bool DecodeConstant(const NodeView& n, Value& v) {
    return DecodeConstantAt(expr.data() + literal_start, literal_size, n, v) ||
           Fail(kDsFilterBadConstant);
  }

  // Compiles the subtree at `offset`; `is_const` tells whether it was a constant node.
  bool Compile(std::size_t offset, const Value** constant = nullptr) {
    // The count rises before the check, so a chain of kDsFilterMaxDepth nested calls passes and
    // one more fails.
    if (++depth > kDsFilterMaxDepth)
      return Fail(kDsFilterTooDeep);
    const bool ok = CompileNode(offset, constant);
    --depth;
    return ok;
  }

  // Dispatches on the node class. Every branch emits its operands before its own instruction, so
  // at run time the operands are on the stack when the operator runs. `constant` is set only when
  // this node is a constant.
  bool CompileNode(std::size_t offset, const Value** constant) {
    NodeView n;
    if (!Node(offset, n))
      return false;
    Instr ins{};
    switch (n.cls) {
      case DS_NODE_FIELD: {
        // Operand 0 is the field number and operand 1 the offset of its name block. The block is
        // only bounds-checked.
        if (n.op != DS_OP_FIELD2 || Literal(n.operands[1], DS_FILTER_NAME_BLOCK_SIZE) == nullptr)
          return Fail(kDsFilterBadNode);
        std::uint32_t slot;
        if (!ColumnSlot(n.operands[0], slot))
          return false;
        ins.code = Code::kField;
        ins.arg = slot;
        Emit(ins, 0, 1);
        return true;
      }
      case DS_NODE_CONST: {
        Value v;
        if (n.op != DS_OP_CONST2)
          return Fail(kDsFilterBadNode);
        if (!DecodeConstant(n, v))
          return false;
        ins.code = Code::kConst;
        // The instruction's arg indexes impl.constants.
        ins.arg = static_cast<std::uint32_t>(impl.constants.size());
        impl.constants.push_back(v);
        if (constant != nullptr)
          *constant = &impl.constants.back();
        Emit(ins, 0, 1);
        return true;
      }
      // The result replaces the operand on the stack: one pop, one push.
      case DS_NODE_UNARY:
        if (n.op != DS_OP_NOT && n.op != DS_OP_ISBLANK && n.op != DS_OP_NOTBLANK)
          return Fail(kDsFilterUnsupported);
        if (!Compile(n.operands[0]))
          return false;
        ins.code = n.op == DS_OP_NOT       ? Code::kNot
                   : n.op == DS_OP_ISBLANK ? Code::kIsBlank
                                           : Code::kNotBlank;
        Emit(ins, 1, 1);
        return true;
      case DS_NODE_COMPARE:
        if (n.op != DS_OP_EQ && n.op != DS_OP_NE && n.op != DS_OP_LIKE)
          return Fail(kDsFilterUnsupported);
        // Operands 2 and 3 are the left and right subtrees, a nonzero operand 0 requests case
        // folding, and operand 1 carries the partial count.
        return Relation(n.op, n.operands[2], n.operands[3], n.operands[0] != 0, n.operands[1]);
      case DS_NODE_BINARY:
        switch (n.op) {
          case DS_OP_EQ:
          case DS_OP_NE:
          case DS_OP_GT:
          case DS_OP_LT:
          case DS_OP_GE:
          case DS_OP_LE:
          case DS_OP_LIKE:
            // Binary relations never fold and are never partial.
            return Relation(n.op, n.operands[0], n.operands[1], false, 0);
          case DS_OP_AND:
          case DS_OP_OR:
          case DS_OP_ADD:
          case DS_OP_SUB:
          case DS_OP_MUL:
          case DS_OP_DIV:
            if (!Compile(n.operands[0]) || !Compile(n.operands[1]))
              return false;
            // Arithmetic shares kArith; ins.op tells which operator it is, and each arithmetic
            // instruction gets its own scratch entry.
            ins.code = n.op == DS_OP_AND ? Code::kAnd : n.op == DS_OP_OR ? Code::kOr : Code::kArith;
            ins.op = n.op;
            if (ins.code == Code::kArith)
              ins.scratch = NewScratch();
            Emit(ins, 2, 1);
            return true;
          case DS_OP_IN: {
            std::uint32_t count = 0;
            // The left operand is compiled first, then the list. x IN (1, 2, 3) pops 4 values and
            // pushes 1.
            if (!Compile(n.operands[0]) || !List(n.operands[1], true, count))
              return false;
            ins.code = Code::kIn;
            ins.arg = count;
            Emit(ins, static_cast<int>(count) + 1, 1);
            return true;
          }
          default:
            return Fail(kDsFilterUnsupported);
        }
      case DS_NODE_FUNC:
        return Function(n);
      default:
        return Fail(kDsFilterUnsupported);
    }
  }

  // A chain of list elements; `count` receives the number of items compiled.
  bool List(std::size_t offset, bool required, std::uint32_t& count) {
    if (offset == 0 && !required)
      return true;
    for (;;) {
      NodeView e;
      if (!Node(offset, e))
        return false;
      if (e.cls != DS_NODE_LIST_ELEM || e.op != DS_OP_LISTELEM2)
        return Fail(kDsFilterBadNode);
      if (!Compile(e.operands[0]))
        return false;
      ++count;
      if (e.operands[1] == 0)
        return true;
      offset = e.operands[1];
    }
  }

  // Reads the node at `offset` without taking it.
  bool Peek(std::size_t offset, NodeView& out) const {
    if (offset + 8 > node_size)
      return false;
    const std::uint8_t* p = expr.data() + DS_FILTER_HEADER_SIZE + offset;
    out.cls = Load32(p);
    out.op = Load32(p + 4);
    const int count = OperandCount(out.cls);
    if (count < 0 || offset + 8 + 2 * static_cast<std::size_t>(count) > node_size)
      return false;
    for (int k = 0; k < count; ++k)
      out.operands[k] = Load16(p + 8 + 2 * k);
    return true;
  }

  // A field compared by = or <> with a constant of its own kind becomes one direct test.
  bool TryDirect(std::uint32_t op, std::size_t left, std::size_t right, bool fold,
                 std::uint32_t partial, bool& done) {
    // Returning true with done still false means "not taken": the general path then reads the same
    // nodes and reports any error itself. Only false is a failure.
    done = false;
    NodeView f;
    NodeView c;
    if ((op != DS_OP_EQ && op != DS_OP_NE) || !Peek(left, f) || !Peek(right, c) ||
        f.cls != DS_NODE_FIELD || f.op != DS_OP_FIELD2 || c.cls != DS_NODE_CONST ||
        c.op != DS_OP_CONST2 || left == right)
      return true;
    // An out-of-range field also declines here; ColumnSlot then reports kDsFilterBadField on the
    // general path.
    if (f.operands[0] < 1 || f.operands[0] > columns.size())
      return true;
    const DsColumnData& column = columns[f.operands[0] - 1];
    ColKind kind;
    Value v;
    if (!ColumnKind(column, kind) ||
        !DecodeConstantAt(expr.data() + literal_start, literal_size, c, v))
      return true;
    DsDirectTest t{};
    // Folded copies of constants are kept in impl.folded for the filter's lifetime.
    if (!MakeDirectTest(column, kind, op, fold, partial, v, impl.folded, t))
      return true;
    // Taken: the two nodes are validated and marked as any others.
    NodeView unused;
    std::uint32_t slot;
    // Node marks both nodes visited; their contents are already in f and c.
    if (!Node(left, unused) || !Node(right, unused) ||
        Literal(f.operands[1], DS_FILTER_NAME_BLOCK_SIZE) == nullptr ||
        !ColumnSlot(f.operands[0], slot))
      return false;
    Instr ins{};
    ins.code = Code::kDirect;
    ins.arg = static_cast<std::uint32_t>(impl.direct_tests.size());
    impl.direct_tests.push_back(t);
    // A direct test pushes its result and pops nothing.
    Emit(ins, 0, 1);
    done = true;
    return true;
  }

  bool Relation(std::uint32_t op, std::size_t left, std::size_t right, bool fold,
                std::uint32_t partial) {
    bool done = false;
    if (!TryDirect(op, left, right, fold, partial, done))
      return false;
    if (done)
      return true;
    const Value* pattern = nullptr;
    // Only the right operand reports whether it is a constant, so only a constant pattern on the
    // right is compiled here. Otherwise no pattern is stored for the instruction.
    if (!Compile(left) || !Compile(right, &pattern))
      return false;
    Instr ins{};
    ins.op = op;
    ins.fold = fold;
    ins.partial = partial;
    ins.code = op == DS_OP_LIKE ? Code::kLike : Code::kCompare;
    if (op == DS_OP_LIKE) {
      ins.scratch = NewScratch();
      if (pattern != nullptr) {
        // A constant pattern that is not text is rejected at compile time.
        if (!pattern->IsText())
          return Fail(kDsFilterTypeMismatch);
        ins.pattern = static_cast<std::int32_t>(impl.patterns.size());
        impl.patterns.push_back(CompilePattern(*pattern, fold, partial != 0));
      }
    }
    Emit(ins, 2, 1);
    return true;
  }

  // Always builds a UTF-16 pattern, and for 8-bit text also an 8-bit one. Code points above 0xFFFF
  // become surrogate pairs: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D and 0xDC00 +
  // 0x200.
  static LikePatterns CompilePattern(const Value& v, bool fold, bool append_run) {
    std::u16string wide;
    const TextRef t = v.Text();
    for (std::uint64_t k = 0; k < t.n;) {
      std::uint32_t cp = t.wide ? t.Next(k) : t.p[k++];
      if (fold)
        cp = FoldCodePoint(cp);
      if (cp >= 0x10000) {
        wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        wide.push_back(static_cast<char16_t>(cp));
      }
    }
    // A partial LIKE only appends "%"; the partial count's value is not used here.
    if (append_run)
      wide.push_back(u'%');
    LikePatterns lp;
    // 8-bit values are matched directly when the pattern is 8-bit text (folded by the 8-bit
    // table, as the values will be).
    if (!t.wide) {
      std::string narrow(reinterpret_cast<const char*>(t.p), t.n);
      if (fold) {
        for (char& ch : narrow)
          ch = static_cast<char>(Tables().fold[static_cast<std::uint8_t>(ch)]);
      }
      if (append_run)
        narrow.push_back('%');
      lp.narrow = std::make_unique<ExprLikePattern<char>>(narrow, kNoEscape8);
    }
    lp.wide = std::make_unique<ExprLikePattern<char16_t>>(wide, kNoEscape16);
    return lp;
  }

  bool Function(const NodeView& n) {
    if (n.op != DS_OP_FUNC2)
      return Fail(kDsFilterBadNode);
    // Operand 0 is the offset of the zero-terminated name in the literal area. Operand 1 is the
    // first argument element, or 0 for none.
    const std::size_t name_at = n.operands[0];
    const std::uint8_t* p = Literal(name_at, 1);
    if (p == nullptr)
      return false;
    // The name's terminating zero must lie before the end of the literal area.
    const std::size_t room = literal_size - name_at;
    const void* zero = std::memchr(p, 0, room);
    if (zero == nullptr)
      return Fail(kDsFilterBadNode);
    const std::string_view name(reinterpret_cast<const char*>(p),
                                static_cast<const std::uint8_t*>(zero) - p);
    const FuncSpec* spec = nullptr;
    // Lowercase ASCII letters in the expression's name are uppercased before comparing with
    // kFuncs. The loop does not stop at a match, so the last equal entry wins.
    for (const FuncSpec& f : kFuncs) {
      const std::string_view fname(f.name);
      if (fname.size() == name.size() &&
          std::equal(name.begin(), name.end(), fname.begin(),
                     [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; }))
        spec = &f;
    }
    if (spec == nullptr)
      return Fail(kDsFilterUnsupported);
    std::uint32_t count = 0;
    if (!List(n.operands[1], false, count))
      return false;
    // A count outside the function's range fails. For example, 4 arguments against a maximum of 3
    // gives kDsFilterTypeMismatch.
    if (static_cast<int>(count) < spec->min_args || static_cast<int>(count) > spec->max_args)
      return Fail(kDsFilterTypeMismatch);
    Instr ins{};
    ins.code = Code::kFunc;
    ins.func = spec->id;
    ins.arg = count;
    ins.scratch = NewScratch();
    // The arguments are popped and one result is pushed, so a call with no arguments raises height
    // by 1.
    Emit(ins, static_cast<int>(count), 1);
    return true;
  }
};

}  // namespace

DsFilter::DsFilter() = default;
DsFilter::~DsFilter() = default;

std::uint32_t DsFilter::Compile(std::span<const std::uint8_t> expr,
                                std::span<const DsColumnData> columns) {
  // The filter is reset first, so any failure below leaves Matches false. A later Compile discards
  // the previous Impl.
  match_ = MatchNothing;
  direct_.clear();
  impl_ = std::make_unique<Impl>();
  // Constants point into the expression: the filter keeps its own copy.
  impl_->expr.assign(expr.begin(), expr.end());
  // From here on, the compiler, constants and direct tests point into impl_->expr.
  expr = impl_->expr;
  Compiler c(expr, columns, *impl_);
  // The root node is always at offset 0 of the node area.
  if (!c.ReadHeader() || !c.Compile(0))
    return c.status;
  // A well-formed program leaves exactly one value on the stack.
  if (c.max_height == 0 || c.height != 1)
    return kDsFilterBadNode;
  // Sized once, so Run needs no allocation.
  impl_->stack.resize(c.max_height);
  // Computed once per Compile from local wall-clock time, as days from DaysFromCivil minus
  // kDayOne, scaled to milliseconds. For example, 01:02:03 adds 3723 * 1000 = 3723000 ms. Every
  // row of one compilation sees the same value.
  impl_->now_ms = [] {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const std::int64_t days =
        DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) -
        kDayOne;
    return static_cast<long double>(days) * kMSecsPerDay +
           ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000.0L;
  }();

  // A conjunction of direct tests needs no stack machine: the row matches when every test
  // holds.
  const bool conjunction = std::all_of(
      impl_->program.begin(), impl_->program.end(),
      [](const Instr& ins) { return ins.code == Code::kDirect || ins.code == Code::kAnd; });
  // For example, a = 1 AND b = 'x' compiles to direct, direct, and; a lone field = constant
  // compiles to a single direct instruction.
  if (conjunction) {
    // After this copy, UsesDirectPath is true; a single test takes the MatchDirectOne shortcut.
    direct_ = impl_->direct_tests;
    match_ = direct_.size() == 1 ? MatchDirectOne : MatchDirect;
    return kDsFilterOk;
  }
  match_ = MatchProgram;
  return kDsFilterOk;
}

const char* DsFilterStatusText(std::uint32_t status) {
  // Only the low 16 bits decide, so 0x12F02 gives the text of kDsFilterBadNode.
  switch (status & 0xFFFF) {
    case kDsFilterOk:
      return "Success";
    case kDsFilterBadHeader:
      return "Invalid filter expression: bad header";
    case kDsFilterBadNode:
      return "Invalid filter expression: node or operand outside its area";
    case kDsFilterNodeReused:
      return "Invalid filter expression: a node is used twice";
    case kDsFilterBadField:
      return "Invalid filter expression: unknown or unreadable field";
    case kDsFilterBadConstant:
      return "Invalid filter expression: bad constant";
    case kDsFilterTypeMismatch:
      return "Invalid filter expression: type mismatch";
    case kDsFilterUnsupported:
      return "Filter expression operation not supported";
    case kDsFilterTooDeep:
      return "Filter expression nested too deeply";
    default:
      return nullptr;
  }
}

}  // namespace qv::dsengine
