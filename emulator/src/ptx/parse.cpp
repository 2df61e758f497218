// PTX text to the interpreter's form: statements split, registers numbered per scope,
// instructions decoded into an opcode, types and modifiers. What the decoder does not know is
// kept as a reason with its line, so that a launch of that entry is refused, never guessed.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <hostgpu/control.h>

#include "program.h"

namespace hostgpu::ptx {

// Sizes here feed parameter sizes, array lengths and initialiser strides. A packed x2 type counts
// both halves, so f16x2 is 4 bytes and e4m3x2 is 2. A pred takes one byte, and none gives 0.
std::size_t type_bytes(Type t) {
  switch (t) {
    case Type::pred: return 1;
    case Type::b8: case Type::u8: case Type::s8: return 1;
    case Type::b16: case Type::u16: case Type::s16: case Type::f16: case Type::bf16: case Type::e4m3x2:
    case Type::e5m2x2: return 2;
    case Type::b32: case Type::u32: case Type::s32: case Type::f32: case Type::f16x2: case Type::bf16x2: return 4;
    case Type::b64: case Type::u64: case Type::s64: case Type::f64: return 8;
    case Type::none: return 0;
  }
  return 0;
}

namespace {

// Keys are spelled without the leading dot. Directive code strips the dot before looking up, while
// instruction() has already split the opcode at its dots.
const std::unordered_map<std::string_view, Type> kTypes = {
    {"pred", Type::pred}, {"b8", Type::b8}, {"b16", Type::b16}, {"b32", Type::b32}, {"b64", Type::b64},
    {"u8", Type::u8}, {"u16", Type::u16}, {"u32", Type::u32}, {"u64", Type::u64}, {"s8", Type::s8},
    {"s16", Type::s16}, {"s32", Type::s32}, {"s64", Type::s64}, {"f16", Type::f16}, {"f16x2", Type::f16x2},
    {"bf16", Type::bf16}, {"bf16x2", Type::bf16x2}, {"f32", Type::f32}, {"f64", Type::f64},
    {"e4m3x2", Type::e4m3x2}, {"e5m2x2", Type::e5m2x2},
};

// Each value is a bit mask that instruction() ORs into one word, so ".rn.ftz.sat" sets three flags
// in whatever order they are written.
const std::unordered_map<std::string_view, std::uint32_t> kModifiers = {
    {"rn", kRn}, {"rz", kRz}, {"rm", kRm}, {"rp", kRp}, {"rni", kRni}, {"rzi", kRzi}, {"rmi", kRmi},
    {"rpi", kRpi}, {"ftz", kFtz}, {"sat", kSat}, {"satfinite", kSatfinite}, {"approx", kApprox},
    {"full", kFull}, {"lo", kLo}, {"hi", kHi}, {"wide", kWide}, {"nc", kNc}, {"uni", kUni}, {"NaN", kNaN},
    {"relu", kRelu},
};

// "lo" and "hi" appear here and in kModifiers too. instruction() tries this table first, and only
// for setp, so setp.lo is a comparison while mul.lo picks the low half.
const std::unordered_map<std::string_view, Compare> kCompares = {
    {"eq", Compare::eq}, {"ne", Compare::ne}, {"lt", Compare::lt}, {"le", Compare::le}, {"gt", Compare::gt},
    {"ge", Compare::ge}, {"lo", Compare::lo}, {"ls", Compare::ls}, {"hi", Compare::hi}, {"hs", Compare::hs},
    {"equ", Compare::equ}, {"neu", Compare::neu}, {"ltu", Compare::ltu}, {"leu", Compare::leu},
    {"gtu", Compare::gtu}, {"geu", Compare::geu}, {"num", Compare::num}, {"nan", Compare::nan},
};

// What an opcode's first part resolves to; instruction() copies both fields into the decoded
// instruction.
struct OpInfo {
  Op op;
  Class klass;
};
// Looked up by the text before the first dot. Some spellings share one operation: ldu decodes as
// ld, barrier as bar, fence as membar. A name absent from this table makes its entry unsupported
// instead of failing the whole file.
const std::unordered_map<std::string_view, OpInfo> kOps = {
    {"mov", {Op::mov, Class::arithmetic}}, {"ld", {Op::ld, Class::memory}}, {"ldu", {Op::ld, Class::memory}},
    {"st", {Op::st, Class::memory}}, {"cvta", {Op::cvta, Class::conversion}}, {"cvt", {Op::cvt, Class::conversion}},
    {"add", {Op::add, Class::arithmetic}}, {"sub", {Op::sub, Class::arithmetic}}, {"mul", {Op::mul, Class::arithmetic}},
    {"mad", {Op::mad, Class::arithmetic}}, {"fma", {Op::fma, Class::arithmetic}}, {"div", {Op::div, Class::arithmetic}},
    {"rem", {Op::rem, Class::arithmetic}}, {"min", {Op::min, Class::arithmetic}}, {"max", {Op::max, Class::arithmetic}},
    {"abs", {Op::abs, Class::arithmetic}}, {"neg", {Op::neg, Class::arithmetic}},
    {"copysign", {Op::copysign, Class::arithmetic}}, {"rcp", {Op::rcp, Class::special}},
    {"sqrt", {Op::sqrt, Class::special}}, {"rsqrt", {Op::rsqrt, Class::special}}, {"ex2", {Op::ex2, Class::special}},
    {"and", {Op::and_, Class::arithmetic}}, {"or", {Op::or_, Class::arithmetic}}, {"xor", {Op::xor_, Class::arithmetic}},
    {"not", {Op::not_, Class::arithmetic}}, {"shl", {Op::shl, Class::arithmetic}}, {"shr", {Op::shr, Class::arithmetic}},
    {"prmt", {Op::prmt, Class::arithmetic}}, {"bfe", {Op::bfe, Class::arithmetic}}, {"popc", {Op::popc, Class::arithmetic}},
    {"clz", {Op::clz, Class::arithmetic}}, {"brev", {Op::brev, Class::arithmetic}},
    {"setp", {Op::setp, Class::arithmetic}}, {"selp", {Op::selp, Class::arithmetic}},
    {"bra", {Op::bra, Class::control}}, {"ret", {Op::ret, Class::control}}, {"exit", {Op::exit, Class::control}},
    {"call", {Op::call, Class::control}}, {"trap", {Op::trap, Class::control}},
    {"bar", {Op::bar, Class::synchronisation}}, {"barrier", {Op::bar, Class::synchronisation}},
    {"shfl", {Op::shfl, Class::synchronisation}}, {"membar", {Op::membar, Class::synchronisation}},
    {"fence", {Op::membar, Class::synchronisation}}, {"cp", {Op::cp_async, Class::memory}},
};

// Keys carry the component, so "%tid.x" is matched as a whole operand. A bare "%tid" is not found
// here, falls through to the register lookup in operand() and is reported as unknown.
const std::unordered_map<std::string_view, std::uint64_t> kSpecials = {
    {"%tid.x", kTidX}, {"%tid.y", kTidY}, {"%tid.z", kTidZ}, {"%ntid.x", kNtidX}, {"%ntid.y", kNtidY},
    {"%ntid.z", kNtidZ}, {"%ctaid.x", kCtaidX}, {"%ctaid.y", kCtaidY}, {"%ctaid.z", kCtaidZ},
    {"%nctaid.x", kNctaidX}, {"%nctaid.y", kNctaidY}, {"%nctaid.z", kNctaidZ}, {"%laneid", kLaneid},
    {"WARP_SZ", kWarpsize},
};

// The casts to unsigned char matter: isspace is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Splits at top-level commas (not inside {} [] ()).
std::vector<std::string> split_operands(std::string_view s) {
  std::vector<std::string> out;
  // Counts open brackets of all three kinds together, so "{%f1, %f2}, [%rd1+8]" gives two
  // operands: the comma in the braces is met at depth 1 and stays in the text.
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      // An empty piece between two commas is kept as an empty string, which operand() later
      // rejects with "empty operand".
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A blank tail is dropped, so empty text gives no operands at all. Instructions without
  // arguments and entries with "()" rely on this.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Accepts '%' and '.' as well. The label test in split() excludes '%' itself, so register text
// before a colon does not become a label.
bool identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.';
}

// One unit handed from split() to Parser. The body is empty for braces and holds the bare name for
// a label; line is where the statement began, which is the number that errors and refusals quote.
struct Statement {
  enum Kind { text, open, close, label } kind;
  std::string body;
  int line;
};

// Whether `t` is a run of performance-tuning directives (".maxntid 256, 1, 1 .minnctapersm 2"):
// each a known directive followed by its comma-separated numbers.
bool tuning_directives(const std::string& t) {
  static const char* kTuning[] = {".maxntid", ".reqntid", ".minnctapersm", ".maxnreg", ".maxclusterrank",
                                  ".reqnctapercluster", ".explicitcluster", ".noreturn", ".blocksareclusters"};
  std::istringstream in(t);
  std::string word;
  // For ".reqntid 128, 1, 1" the directive turns number_allowed on, "128," leaves comma_pending
  // set, "1," clears and sets it again, and the last "1" clears it, so the run is accepted. A
  // trailing comma would leave it set and fail.
  bool directive_seen = false, number_allowed = false, comma_pending = false;
  while (in >> word) {
    if (word[0] == '.') {
      // A new directive cannot start while the previous list still waits for a number after its
      // comma.
      if (comma_pending) return false;
      bool known = false;
      for (const char* d : kTuning) known = known || word == d;
      if (!known) return false;
      directive_seen = number_allowed = true;
      continue;
    }
    // numbers, "128," "1" "," ...
    for (char c : word) {
      if (c == ',') {
        if (!number_allowed || comma_pending) return false;
        comma_pending = true;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        if (!number_allowed) return false;
        comma_pending = false;
      } else {
        return false;
      }
    }
  }
  // Text with no directive is refused, as is a list cut off after a comma.
  return directive_seen && !comma_pending;
}

// The file as statements: instructions and directives (without their ';'), scope braces and
// labels. Comments, and `.section` blocks (debug information) are dropped; directives that end
// at their line (.loc, .file, .version, ...) end there.
std::vector<Statement> split(const std::string& text) {
  std::vector<Statement> out;
  std::string cur;
  // start_line follows line while cur is blank and then stays put, so a statement spread over
  // several lines reports its first one. skip_depth is above zero only inside a dropped .section
  // block.
  int line = 1, start_line = 1, skip_depth = 0;
  auto blank = [&] { return trim(cur).empty(); };
  // Clears cur after each statement, which is what makes blank() true again for the brace and
  // start_line handling below.
  auto emit = [&](Statement::Kind kind, std::string body) {
    out.push_back(Statement{kind, std::move(body), start_line});
    cur.clear();
  };
  // These take no ';', so without this list their text would run into the next statement and be
  // decoded as part of it.
  static const char* kLineDirectives[] = {".loc", ".file", ".version", ".target", ".address_size",
                                          ".maxntid", ".reqntid", ".minnctapersm", ".maxnreg", ".pragma"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      // Steps back so that the loop's own increment lands on the newline, which must still be
      // handled below: it advances the line count and ends a line directive.
      --i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // Newlines inside the comment are counted here because the main loop never sees them. The
      // final increment leaves i on the closing slash, and the loop then moves past it.
      i += 2;
      while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) line += text[i++] == '\n';
      ++i;
      continue;
    }
    // Tested after the comment handling, so a brace inside a comment in a skipped block does not
    // upset the depth. Newlines still count, which keeps later line numbers right.
    if (skip_depth > 0) {
      if (c == '{') ++skip_depth;
      if (c == '}') --skip_depth;
      if (c == '\n') ++line;
      continue;
    }
    if (blank()) start_line = line;
    if (c == '\n') {
      const std::string t = trim(cur);
      for (const char* d : kLineDirectives) {
        // The character after the match must be a space or the end. A prefix test alone would take
        // ".local" for ".loc" and cut a variable declaration at the end of its line.
        if (t.rfind(d, 0) == 0 && (t.size() == std::strlen(d) || std::isspace(static_cast<unsigned char>(t[std::strlen(d)])))) {
          emit(Statement::text, t);
          break;
        }
      }
      ++line;
      // A newline inside a statement becomes a space, so words on neighbouring lines do not join
      // up, as in a call or a parameter list written one item per line.
      if (!cur.empty()) cur += ' ';
      continue;
    }
    // A brace has four readings here: a .section to skip, a nested scope when nothing precedes it,
    // an entry or function body, or plain text. In the last case it falls through to be appended,
    // as in "ld.global.v2.f32 {%f1, %f2}" or a variable's initialiser.
    if (c == '{') {
      const std::string t = trim(cur);
      if (t.rfind(".section", 0) == 0) {
        cur.clear();
        // Starts at 1 for the brace just read; the matching '}' brings it back to 0 and normal
        // reading resumes.
        skip_depth = 1;
        continue;
      }
      if (t.empty()) {
        emit(Statement::open, "");
        continue;
      }
      if (t.find(".entry") != std::string::npos || t.find(".func") != std::string::npos) {
        // The header may be followed by performance-tuning directives, which take no ';'
        // (".entry k(...) .reqntid 128, 1, 1 {", as Triton writes them): they end at the '{'.
        const std::size_t close = t.rfind(')');
        if (close == std::string::npos) throw std::runtime_error(
            "line " + std::to_string(start_line) + ": entry header without a parameter list: " + t);
        // Whatever follows the last ')' must be tuning directives and is then discarded. Other
        // text throws, since dropping it silently could lose something that changes the entry's
        // meaning.
        const std::string tuning = trim(t.substr(close + 1));
        if (!tuning.empty() && !tuning_directives(tuning)) throw std::runtime_error(
            "line " + std::to_string(start_line) + ": unexpected text between the entry's parameters and its body: " +
            tuning);
        emit(Statement::text, t.substr(0, close + 1));
        // The header was emitted with its own first line; the brace gets the line it actually
        // stands on. The header must come first, because Parser needs the entry to exist before
        // its body scope opens.
        start_line = line;
        emit(Statement::open, "");
        continue;
      }
    }
    // With text pending, a '}' ends a vector operand or an initialiser and is appended below
    // instead of closing a scope.
    if (c == '}' && blank()) {
      emit(Statement::close, "");
      continue;
    }
    if (c == ';') {
      emit(Statement::text, trim(cur));
      continue;
    }
    // A colon ends a statement only when the text before it is a single plain name. A space in the
    // text already fails the test, so "$L__BB0_1:" is a label and a colon in the middle of an
    // instruction is kept.
    if (c == ':') {
      const std::string t = trim(cur);
      bool plain = !t.empty();
      for (char k : t) plain = plain && identifier_char(k) && k != '%';
      if (plain) {
        emit(Statement::label, t);
        continue;
      }
    }
    cur += c;
  }
  return out;
}

// Turns the statement list into entries and symbols of the module, in one pass. Two kinds of
// failure must stay apart: a throw that escapes statement() rejects the whole file, while a note
// in entry_->unsupported lets parsing go on and marks that one entry. The module is only
// referenced, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(Module& module) : module_(module) {}

  void run(const std::vector<Statement>& statements) {
    for (const Statement& s : statements) {
      try {
        statement(s);
      } catch (const std::runtime_error& e) {
        // Adds the path and statement line in one place, so the throws further down carry only the
        // reason.
        throw std::runtime_error(module_.path + ":" + std::to_string(s.line) + ": " + e.what());
      }
    }
    // Closing too many braces is caught in statement(); too few can be seen only after the last
    // statement. An empty list has no last line, hence the 0.
    if (depth_ != 0) {
      const int line = statements.empty() ? 0 : statements.back().line;
      throw std::runtime_error(module_.path + ":" + std::to_string(line) + ": '{' without a matching '}'");
    }
  }

 private:
  Module& module_;
  // The entry being filled, or null between entries. The module owns it through a unique_ptr, so
  // the pointer stays valid when module_.entries grows.
  Entry* entry_ = nullptr;
  int depth_ = 0;          // brace depth; 1 is the entry's body
  bool in_header_ = false;
  // Grows and shrinks in step with local_symbols_ and depth_: a '{' pushes one map on both and a
  // '}' pops both. Values are indices into entry_->registers.
  std::vector<std::unordered_map<std::string, int>> scopes_;  // register names per scope
  std::unordered_map<std::string, int> symbols_;               // module scope
  std::vector<std::unordered_map<std::string, int>> local_symbols_;
  // Label name to the index of the next instruction in the entry's code. It is one flat table for
  // the entry, not scoped by braces, and begin_entry() empties it.
  std::unordered_map<std::string, int> labels_;
  // Pairs a branch's index in the code with its label text. Targets may lie further down, so
  // finish_entry() fills them in once the body has been read.
  std::vector<std::pair<int, std::string>> pending_branches_;
  // Line given by the latest .loc, stamped on each instruction decoded until another .loc replaces
  // it.
  int source_line_ = 0;

  void statement(const Statement& s) {
    switch (s.kind) {
      case Statement::open:
        ++depth_;
        scopes_.emplace_back();
        local_symbols_.emplace_back();
        return;
      case Statement::close:
        if (depth_ == 0) throw std::runtime_error("'}' without a matching '{'");
        --depth_;
        scopes_.pop_back();
        local_symbols_.pop_back();
        // Depth 0 is reached only by the brace that closes the body. Inner scopes, such as call
        // sequences, leave the entry open.
        if (depth_ == 0 && entry_ != nullptr) finish_entry();
        return;
      case Statement::label:
        if (entry_ == nullptr || depth_ == 0) throw std::runtime_error("label outside an entry: " + s.body);
        // The label names the instruction about to be appended: with 12 instructions decoded so
        // far it maps to index 12. A label at the very end of a body therefore maps to the code's
        // size.
        labels_[s.body] = static_cast<int>(entry_->code.size());
        return;
      case Statement::text:
        break;
    }
    const std::string& t = s.body;
    // A stray ';' produces an empty statement, and t[0] below needs at least one character.
    if (t.empty()) return;
    if (t[0] == '.') {
      directive(t, s.line);
      return;
    }
    instruction(t, s.line);
  }

  // ---- directives ----
  void directive(const std::string& t, int line) {
    std::istringstream in(t);
    std::string first;
    in >> first;
    if (first == ".loc") {
      int file = 0;
      in >> file >> source_line_;
      return;
    }
    static const char* kIgnored[] = {".version", ".target", ".address_size", ".file", ".pragma", ".maxntid",
                                     ".reqntid", ".minnctapersm", ".maxnreg", ".weak"};
    for (const char* d : kIgnored)
      if (first == d) return;
    // Searched for anywhere in the text because linkage words may come first, as in ".visible
    // .entry k(". Both searches must run before variable(), which would otherwise take the header
    // for a declaration.
    if (t.find(".entry") != std::string::npos) return begin_entry(t);
    if (t.find(".func") != std::string::npos) return;  // declarations (__assertfail)
    if (first == ".reg") return registers(t);
    // Inside an entry a .param is a slot for a call's arguments; the entry's own parameters were
    // already read from its header by begin_entry().
    if (first == ".param" && entry_ != nullptr) return call_parameter(t);
    return variable(t, line);
  }

  void begin_entry(const std::string& t) {
    // Both conditions are needed: entry_ is set from the header on, before its brace raises
    // depth_, and depth_ is also above 0 inside a body that belongs to no entry.
    if (entry_ != nullptr || depth_ != 0) throw std::runtime_error("entry inside another entry's body: " + t);
    auto e = std::make_unique<Entry>();
    const std::size_t at = t.find(".entry");
    const std::size_t open = t.find('(', at);
    if (open == std::string::npos || t.rfind(')') == std::string::npos || t.rfind(')') < open)
      throw std::runtime_error("entry header without a parameter list: " + t);
    // The name lies between ".entry", which is 6 characters long, and the opening parenthesis.
    e->mangled = trim(t.substr(at + 6, open - at - 6));
    e->name = hostgpu::launch_name(e->mangled);
    entry_ = e.get();
    module_.entries.push_back(std::move(e));
    // Label names may repeat from one entry to the next, so nothing from the previous body may
    // remain when branches are resolved.
    labels_.clear();
    pending_branches_.clear();
    // Parameters: ".param .u64 name" or ".param .align 8 .b8 name[16]".
    const std::size_t close = t.rfind(')');
    std::unordered_map<std::string, int> params;
    for (const std::string& p : split_operands(t.substr(open + 1, close - open - 1))) {
      std::istringstream pin(p);
      std::string word, name;
      std::size_t bytes = 0, alignment = 0;
      while (pin >> word) {
        if (word == ".param") continue;
        if (word == ".align") {
          pin >> alignment;
          continue;
        }
        // These describe what a pointer parameter points at. They must be skipped before the type
        // lookup, which would throw on them.
        if (word == ".ptr" || word == ".global" || word == ".const" || word == ".shared" || word == ".local") continue;
        if (word[0] == '.') {
          const auto type = kTypes.find(std::string_view(word).substr(1));
          if (type == kTypes.end()) throw std::runtime_error("parameter type " + word);
          bytes = type_bytes(type->second);
          continue;
        }
        name = word;
      }
      if (const std::size_t bracket = name.find('['); bracket != std::string::npos) {
        // For ".param .align 8 .b8 name[16]" the type gives 1 byte and the bracket multiplies it
        // to 16. The name is then cut at the bracket so that lookups find it.
        bytes *= std::strtoull(name.c_str() + bracket + 1, nullptr, 10);
        name = name.substr(0, bracket);
      }
      auto sym = std::make_unique<Symbol>();
      sym->name = name;
      sym->space = Space::param;
      sym->bytes = bytes;
      sym->alignment = alignment ? alignment : bytes;
      // Taken before the push below, so it is this parameter's position in parameter_bytes,
      // counting from 0 in declaration order.
      sym->param_index = static_cast<int>(entry_->parameter_bytes.size());
      entry_->parameter_bytes.push_back(bytes);
      params[name] = add_symbol(std::move(sym));
    }
    // Replaces the previous entry's map. Parameters are kept apart from local_symbols_ because the
    // body's scope does not exist yet when the header is read.
    pending_params_ = std::move(params);
  }
  std::unordered_map<std::string, int> pending_params_;

  void finish_entry() {
    for (const auto& [index, label] : pending_branches_) {
      const auto it = labels_.find(label);
      // Thrown while the closing brace is handled, so the reported line is that of the brace and
      // not of the branch.
      if (it == labels_.end()) throw std::runtime_error("branch to unknown label " + label);
      entry_->code[static_cast<std::size_t>(index)].target = it->second;
    }
    entry_ = nullptr;
  }

  // Returns the index by which operands refer to the symbol. Symbols are only appended, so indices
  // already handed out stay valid.
  int add_symbol(std::unique_ptr<Symbol> sym) {
    module_.symbols.push_back(std::move(sym));
    return static_cast<int>(module_.symbols.size() - 1);
  }

  void registers(const std::string& t) {
    if (entry_ == nullptr || scopes_.empty()) throw std::runtime_error("register outside an entry's body: " + t);
    // Skips the 4 characters of ".reg".
    std::istringstream in(t.substr(4));
    std::string type_word;
    in >> type_word;
    const auto type = kTypes.find(std::string_view(type_word).substr(1));
    if (type == kTypes.end()) throw std::runtime_error("register type " + type_word);
    std::string rest;
    std::getline(in, rest);
    for (const std::string& name : split_operands(rest)) {
      if (const std::size_t lt = name.find('<'); lt != std::string::npos) {
        // "%r<5>" declares five registers, %r0 to %r4. Each gets an entry of its own, so later
        // lookups are plain name searches.
        const int count = std::atoi(name.c_str() + lt + 1);
        const std::string base = name.substr(0, lt);
        for (int i = 0; i < count; ++i) declare(base + std::to_string(i), type->second);
      } else {
        declare(name, type->second);
      }
    }
  }

  void declare(const std::string& name, Type type) {
    // Numbers run on through the whole entry, even for nested scopes. Redeclaring a name in an
    // inner scope gives it a fresh number and hides the outer one until the scope closes.
    scopes_.back()[name] = static_cast<int>(entry_->registers.size());
    entry_->registers.push_back(type);
  }

  // ".param .b64 param0;" inside a call sequence: a slot in the thread's parameter buffer.
  void call_parameter(const std::string& t) {
    if (local_symbols_.empty()) throw std::runtime_error("parameter outside an entry's body: " + t);
    auto sym = parse_variable(t);
    sym->space = Space::param;
    // Rounds the running size up to a multiple of 16, so each slot starts on a 16-byte boundary.
    // After an 8-byte slot at offset 0 the size is 8; the next slot rounds it to 16 and starts
    // there.
    entry_->local_param_bytes = (entry_->local_param_bytes + 15) / 16 * 16;
    sym->param_offset = entry_->local_param_bytes;
    entry_->local_param_bytes += sym->bytes;
    // The name is copied first because sym is moved away on the next line, and the order in which
    // an assignment's key would be read must not matter.
    const std::string name = sym->name;
    local_symbols_.back()[name] = add_symbol(std::move(sym));
  }

  // Shared by module variables and call parameters. It fills in the symbol but does not register
  // it; the caller sets what depends on the context and then calls add_symbol().
  std::unique_ptr<Symbol> parse_variable(const std::string& t) {
    auto sym = std::make_unique<Symbol>();
    std::string decl = t, init;
    if (const std::size_t eq = t.find('='); eq != std::string::npos) {
      decl = t.substr(0, eq);
      init = t.substr(eq + 1);
    }
    std::istringstream in(decl);
    std::string word, name;
    std::size_t element = 0;
    while (in >> word) {
      if (word == ".align") {
        in >> sym->alignment;
      } else if (word == ".shared") {
        sym->space = Space::shared;
      } else if (word == ".global") {
        sym->space = Space::global;
      } else if (word == ".const") {
        sym->space = Space::constant;
      } else if (word == ".local") {
        sym->space = Space::local;
      } else if (word == ".param") {
        sym->space = Space::param;
      } else if (word == ".extern") {
        sym->dynamic = true;
      } else if (word == ".visible" || word == ".weak") {
      } else if (word[0] == '.') {
        const auto type = kTypes.find(std::string_view(word).substr(1));
        if (type == kTypes.end()) throw std::runtime_error("variable type " + word);
        element = type_bytes(type->second);
      } else {
        // Words are appended, so "name [4]" written with a space still gives "name[4]" for the
        // bracket handling below.
        name += word;
      }
    }
    std::size_t count = 1;
    if (const std::size_t bracket = name.find('['); bracket != std::string::npos) {
      // Empty brackets give a count of 0 and thus a size of 0 bytes; a name without brackets keeps
      // a count of 1.
      count = name[bracket + 1] == ']' ? 0 : std::strtoull(name.c_str() + bracket + 1, nullptr, 10);
      name = name.substr(0, bracket);
    }
    sym->name = name;
    sym->bytes = element * count;
    // The element size is the lower bound when no alignment, or an alignment of 1, was given: a
    // .u32 ends up with 4, while ".align 1 .b8" stays at 1.
    if (sym->alignment == 0 || sym->alignment == 1) sym->alignment = std::max<std::size_t>(sym->alignment, element);
    if (!init.empty()) {
      // The trailing parentheses zero the buffer, so elements beyond a short initialiser list read
      // as 0. At least one byte is allocated even for a size of 0.
      sym->storage.reset(new unsigned char[std::max<std::size_t>(sym->bytes, 1)]());
      std::string values = init;
      for (char& c : values)
        if (c == '{' || c == '}') c = ' ';
      std::size_t k = 0;
      for (const std::string& v : split_operands(values)) {
        const std::uint64_t x = std::strtoull(v.c_str(), nullptr, 0);
        // Copies the low bytes of the 64-bit value, which relies on a little-endian host: a .u16
        // of 0x1234 stores 34 12. Values past the declared size are not written.
        if (k + element <= sym->bytes) std::memcpy(sym->storage.get() + k, &x, element);
        k += element;
      }
    }
    return sym;
  }

  void variable(const std::string& t, int line) {
    auto sym = parse_variable(t);
    if (sym->space == Space::shared) {
      sym->site = std::make_unique<SharedSite>(SharedSite{nullptr});
    } else if (sym->space == Space::global || sym->space == Space::constant) {
      // A variable without an initialiser still needs backing memory, and it starts as zeros. One
      // with an initialiser already has it from parse_variable().
      if (!sym->storage) sym->storage.reset(new unsigned char[std::max<std::size_t>(sym->bytes, 1)]());
    } else if (entry_ != nullptr) {
      // Only noted, and the symbol is registered below all the same, so later operands that name
      // it still resolve.
      entry_->unsupported.push_back("line " + std::to_string(line) + ": variable in the " +
                                    (sym->space == Space::local ? "local" : "param") + " state space: " + t);
    }
    // The site borrows the characters of sym->name, so that string must not be changed after this
    // point.
    if (sym->site) sym->site->name = sym->name.c_str();  // the Symbol never moves
    const std::string name = sym->name;
    const int index = add_symbol(std::move(sym));
    // Declared in a body, the name is visible only until its scope closes; at module level it
    // stays visible to the entries that follow.
    if (entry_ != nullptr && !local_symbols_.empty()) local_symbols_.back()[name] = index;
    else symbols_[name] = index;
  }

  // ---- instructions ----
  int find_register(const std::string& name) const {
    // Searches from the innermost scope outwards, so the nearest declaration wins. The result is
    // -1 when there is none.
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      if (auto it = s->find(name); it != s->end()) return it->second;
    return -1;
  }

  // Names resolve from the nearest outwards: local scopes, then the current entry's parameters,
  // then the module's variables. A parameter therefore hides a module variable of the same name.
  int find_symbol(const std::string& name) const {
    for (auto s = local_symbols_.rbegin(); s != local_symbols_.rend(); ++s)
      if (auto it = s->find(name); it != s->end()) return it->second;
    if (auto it = pending_params_.find(name); it != pending_params_.end()) return it->second;
    if (auto it = symbols_.find(name); it != symbols_.end()) return it->second;
    return -1;
  }

  // Classifies one operand by its first characters and then by lookup, so the order of the tests
  // matters. Throws on text it cannot resolve, except for a bare unknown name, which becomes
  // kLabel for the caller to judge.
  Operand operand(const std::string& text) {
    Operand o;
    std::string s = trim(text);
    if (s.empty()) throw std::runtime_error("empty operand");
    if (s == "_") {
      o.kind = Operand::kSink;
      return o;
    }
    if (s[0] == '!') {
      // Decodes the rest as an operand of its own and then marks it, so "!%p1" is register %p1
      // with negate set.
      o = operand(s.substr(1));
      o.negate = true;
      return o;
    }
    if (s[0] == '{') {
      o.kind = Operand::kVector;
      // The elements go through operand() too, so a vector may mix registers and "_" sinks.
      for (const std::string& e : split_operands(s.substr(1, s.size() - 2))) o.elements.push_back(operand(e));
      return o;
    }
    if (s[0] == '[') {
      o.kind = Operand::kAddress;
      std::string inner = trim(s.substr(1, s.size() - 2));
      std::int64_t offset = 0;
      // Starts at index 1, so a sign in front is not taken for the separator. "[%rd1+8]" splits
      // into base %rd1 and offset 8, and "[%rd1+-8]" gives -8 because strtoll reads the sign.
      std::size_t plus = inner.find('+', 1);
      if (plus != std::string::npos) {
        offset = std::strtoll(trim(inner.substr(plus + 1)).c_str(), nullptr, 0);
        inner = trim(inner.substr(0, plus));
      }
      // A negative offset is stored as its two's complement; adding it to a 64-bit base wraps
      // round to the intended address.
      o.imm = static_cast<std::uint64_t>(offset);
      if (inner.empty() || std::isdigit(static_cast<unsigned char>(inner[0]))) {
        // With no named base, the number itself is the address and neither reg nor symbol is set.
        o.imm += std::strtoull(inner.c_str(), nullptr, 0);
      } else if (int r = find_register(inner); r >= 0) {
        o.reg = r;
      } else if (int sym = find_symbol(inner); sym >= 0) {
        o.symbol = sym;
      } else {
        throw std::runtime_error("unknown address base " + inner);
      }
      return o;
    }
    // Must come before the '%' test, which would look for a register and throw; WARP_SZ has no '%'
    // and would otherwise end up as a label.
    if (auto sp = kSpecials.find(s); sp != kSpecials.end()) {
      o.kind = Operand::kSpecial;
      o.imm = sp->second;
      return o;
    }
    if (s[0] == '%') {
      const int r = find_register(s);
      if (r < 0) throw std::runtime_error("unknown register or special register " + s);
      o.kind = Operand::kReg;
      o.reg = r;
      return o;
    }
    // The digits after 0f or 0d are the raw bits of the float in hexadecimal, so "0f3F800000"
    // (1.0) becomes the integer 0x3F800000. Ordinary hexadecimal such as "0x10" fails this test
    // and is read below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F' || s[1] == 'd' || s[1] == 'D')) {
      o.kind = Operand::kImm;
      o.imm = std::strtoull(s.c_str() + 2, nullptr, 16);
      return o;
    }
    if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-') {
      o.kind = Operand::kImm;
      // Base 0 lets the prefix choose between decimal, hexadecimal and octal. Negative numbers are
      // read as signed and kept as 64-bit two's complement, so -1 has all bits set.
      o.imm = s[0] == '-' ? static_cast<std::uint64_t>(std::strtoll(s.c_str(), nullptr, 0))
                          : std::strtoull(s.c_str(), nullptr, 0);
      return o;
    }
    if (int r = find_register(s); r >= 0) {  // registers declared without the %
      o.kind = Operand::kReg;
      o.reg = r;
      return o;
    }
    if (int sym = find_symbol(s); sym >= 0) {
      o.kind = Operand::kSymbol;
      o.symbol = sym;
      return o;
    }
    o.kind = Operand::kLabel;  // a branch target or a callee
    return o;
  }

  // Decodes in stages: guard, opcode parts, modifiers and types, unsupported forms, operands. The
  // instruction is appended only at the end, so a refused one leaves no code behind, just a
  // reason.
  void instruction(const std::string& t, int line) {
    if (entry_ == nullptr || depth_ == 0) throw std::runtime_error("instruction outside an entry: " + t);
    Instruction in;
    in.line = line;
    in.source_line = source_line_;
    in.text = t;
    std::string rest = t;
    if (rest[0] == '@') {
      std::size_t sp = rest.find_first_of(" \t");
      // For "@!%p1 bra L" the guard text is "!%p1"; the '!' is moved into guard_negated and the
      // remainder must be a declared register. An unknown one throws out of the parser instead of
      // being refused.
      std::string guard = rest.substr(1, sp - 1);
      if (guard[0] == '!') {
        in.guard_negated = true;
        guard = guard.substr(1);
      }
      in.guard = find_register(guard);
      if (in.guard < 0) throw std::runtime_error("unknown guard predicate " + guard);
      rest = trim(rest.substr(sp));
    }
    const std::size_t sp = rest.find_first_of(" \t");
    const std::string opcode = rest.substr(0, sp);
    const std::string args = sp == std::string::npos ? "" : rest.substr(sp);
    std::vector<std::string> parts;
    {
      std::size_t a = 0;
      while (true) {
        // Cuts "setp.lt.and.s32" into setp, lt, and, s32. The first part chooses the operation;
        // the loop below sorts the rest by meaning, not by position.
        const std::size_t dot = opcode.find('.', a);
        parts.push_back(opcode.substr(a, dot - a));
        if (dot == std::string::npos) break;
        a = dot + 1;
      }
    }
    const auto info = kOps.find(parts[0]);
    // Records why the entry cannot be run, with its line and full text. Callers return right after
    // it.
    auto refuse = [&](const std::string& why) {
      entry_->unsupported.push_back("line " + std::to_string(line) + ": " + why + " in `" + t + "`");
    };
    if (info == kOps.end()) {
      refuse("unknown instruction " + parts[0]);
      return;
    }
    in.op = info->second.op;
    in.klass = info->second.klass;
    std::vector<Type> types;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      // Types are collected in written order, because which one is the result and which the source
      // depends on the operation and is settled after the loop.
      if (auto ty = kTypes.find(p); ty != kTypes.end()) {
        types.push_back(ty->second);
      } else if (p == "global") {
        in.space = Space::global;
      } else if (p == "shared") {
        in.space = Space::shared;
      } else if (p == "param") {
        in.space = Space::param;
      } else if (p == "local") {
        in.space = Space::local;
      } else if (p == "const") {
        in.space = Space::constant;
      } else if (p == "to" && in.op == Op::cvta) {
        in.modifiers |= kWide;  // cvta.to: generic to the space
      } else if (p == "v2" || p == "v4") {
        in.vector = static_cast<std::uint8_t>(p[1] - '0');
      } else if ((in.op == Op::setp) && kCompares.count(p)) {
        in.compare = kCompares.at(p);
      } else if (in.op == Op::setp && (p == "and" || p == "or" || p == "xor")) {
        in.boolop = p == "and" ? BoolOp::and_ : p == "or" ? BoolOp::or_ : BoolOp::xor_;
      } else if (in.op == Op::shfl && (p == "idx" || p == "up" || p == "down" || p == "bfly")) {
        in.mode = p == "idx" ? ShuffleMode::idx : p == "up" ? ShuffleMode::up : p == "down" ? ShuffleMode::down
                                                                                                : ShuffleMode::bfly;
      } else if ((in.op == Op::shfl || in.op == Op::bar) && (p == "sync" || p == "aligned")) {
      } else if (in.op == Op::membar && (p == "gl" || p == "cta" || p == "sys" || p == "sc" || p == "acq_rel")) {
      } else if (in.op == Op::cp_async && i == 1 && p == "async") {
      } else if (in.op == Op::cp_async && (p == "ca" || p == "cg")) {  // cache level: no value of its own
      } else if (in.op == Op::cp_async && (p == "commit_group" || p == "wait_group" || p == "wait_all")) {
        in.async = p == "commit_group" ? AsyncStep::commit_group
                   : p == "wait_group" ? AsyncStep::wait_group : AsyncStep::wait_all;
      } else if (auto m = kModifiers.find(p); m != kModifiers.end()) {
        in.modifiers |= m->second;
      } else {
        refuse("unknown modifier ." + p + " of " + parts[0]);
        return;
      }
    }
    if (in.op == Op::cvt) {
      if (types.size() != 2) return refuse("cvt needs two types");
      // The destination type is written first: cvt.u64.u32 gives type u64 and source u32.
      in.type = types[0];
      in.source = types[1];
    } else if (in.op == Op::mul && (in.modifiers & kWide) && types.size() == 1) {
      // Both fields hold the operand type, so mul.wide.s32 has s32 twice. The doubled width of the
      // result is expressed only by the kWide flag.
      in.source = types[0];
      in.type = types[0];
    } else if (types.size() == 1) {
      in.type = types[0];
    } else if (types.size() > 1) {
      if (in.op == Op::setp || in.op == Op::prmt) return refuse("more than one type");
      // With several types the last one becomes the working type and the first the source.
      in.type = types.back();
      in.source = types.front();
    }
    if (in.op == Op::bar && in.space != Space::generic) return refuse("unknown barrier");
    if (in.op == Op::cp_async && (parts.size() < 2 || parts[1] != "async")) return refuse("cp other than cp.async");
    if ((in.op == Op::ld || in.op == Op::st) && in.space == Space::local) return refuse("local memory");
    if (in.op == Op::ld && in.space == Space::constant) return refuse("constant memory");

    std::string operand_text = args;
    if (in.op == Op::call) {
      // call.uni (ret), callee, (params); only __assertfail (no return value) is known.
      const std::vector<std::string> ops = split_operands(args);
      // The callee must come first and the parameter list second. A call with a return value has
      // "(retval)" in front and therefore three pieces, so it is refused.
      if (ops.empty() || ops[0] != "__assertfail" || ops.size() != 2) return refuse("call of anything but __assertfail");
      std::string params = ops[1];
      for (char& c : params)
        if (c == '(' || c == ')') c = ' ';
      try {
        // Wrapping each name in brackets decodes it as an address, so the operand carries the
        // symbol of the call's parameter slot instead of failing as a bare name.
        for (const std::string& p : split_operands(params)) in.operands.push_back(operand("[" + p + "]"));
      } catch (const std::runtime_error& e) {
        return refuse(e.what());
      }
      entry_->code.push_back(std::move(in));
      return;
    }
    // "%p|%q": setp's and shfl's second destination.
    try {
      decode_operands(in, operand_text);
    } catch (const std::runtime_error& e) {
      // Turns an operand error into a refusal of this entry; uncaught, it would reject the whole
      // file.
      return refuse(e.what());
    }
    if (in.op == Op::bra) {
      if (in.operands.size() != 1 || in.operands[0].kind != Operand::kLabel) return refuse("indirect branch");
      // Uses the code's size before the append below, which is this branch's own index. The label
      // text has to be saved here because a kLabel operand does not hold it.
      pending_branches_.emplace_back(static_cast<int>(entry_->code.size()), trim(operand_text));
    }
    if (in.op == Op::trap || in.op == Op::exit || in.op == Op::ret) in.operands.clear();
    entry_->code.push_back(std::move(in));
  }

  void decode_operands(Instruction& in, const std::string& operand_text) {
    for (const std::string& o : split_operands(operand_text)) {
      // "%p1|%p2" becomes two operands in a row, so whoever reads the operands of setp or shfl has
      // to allow for one more when the second destination is present.
      if (const std::size_t bar = o.find('|'); bar != std::string::npos && o[0] != '{') {
        in.operands.push_back(operand(o.substr(0, bar)));
        in.operands.push_back(operand(o.substr(bar + 1)));
        if (in.op != Op::setp && in.op != Op::shfl) throw std::runtime_error("a second destination");
      } else {
        in.operands.push_back(operand(o));
      }
      // operand() returns kLabel for any bare name it cannot find, which only a branch may use.
      // Elsewhere it is an undeclared name and must not pass as a valid operand.
      if (in.operands.back().kind == Operand::kLabel && in.op != Op::bra)
        throw std::runtime_error("unknown name " + o);
    }
  }
};

}  // namespace

// Reads the whole file, splits it, then decodes it into a new module owned by the caller.
// Malformed text throws std::runtime_error and no module is returned; unsupported instructions do
// not throw, so the caller has to look at each entry's unsupported list.
std::unique_ptr<Module> parse(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  auto module = std::make_unique<Module>();
  // Set before the parser runs, because its error messages are built from module_.path.
  module->path = path;
  std::vector<Statement> statements;
  try {
    statements = split(text.str());
  } catch (const std::runtime_error& e) {
    // Errors from split() already begin with their line number, so only the path is put in front.
    throw std::runtime_error(path + ":" + e.what());
  }
  Parser(*module).run(statements);
  return module;
}

}  // namespace hostgpu::ptx
