/*
 * Errors are shared handles over one of three implementations: plain text from New, a wrapper from
 * Wrap whose inner error Is follows, and a trace that holds the first error plus one frame per
 * Trace call. Trace appends to an existing trace instead of nesting one, so every handle to that
 * object sees the new frame. Is strips the trace, then follows Unwrap links comparing by identity.
 */
#include "libs/commerr/error.h"

#include <fmt/format.h>

namespace commerr {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(Error inner, std::string t) : inner_(std::move(inner)), text_(std::move(t)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
  std::string text_;
};

// Text is the original's text, then the marker " \n\nTRACE: \n", then the frames joined by " \n",
// so frames A and B give "msg \n\nTRACE: \nA \nB".
class TracedError final : public ErrorImpl {
 public:
  explicit TracedError(Error orig) : original_(std::move(orig)) {}
  std::string Text() const override {
    std::string out = original_.Text();
    out += " \n\nTRACE: \n";
    for (size_t i = 0; i < trace_.size(); ++i) {
      if (i) out += " \n";
      out += trace_[i];
    }
    return out;
  }
  const Error& original() const { return original_; }
  std::vector<std::string>& trace() { return trace_; }

 private:
  Error original_;
  std::vector<std::string> trace_;
};

}  // namespace

std::string Error::Text() const { return impl_ ? impl_->Text() : std::string(); }

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Wrap(Error inner, std::string text) {
  return Error(std::make_shared<WrapError>(std::move(inner), std::move(text)));
}

// For "void a::X<T>::operator()(int) [with T = int]" the three passes give "void
// a::X<T>::operator()", then "a::X<T>::operator()", then "a::X::operator()"; a bare "Fn" passes
// unchanged.
std::string QualifiedName(std::string_view sig) {
  // Cut the parameter list: the '(' that closes the name, skipping "operator()".
  size_t depth = 0, paren = std::string_view::npos;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth) --depth;
    else if (c == '(' && depth == 0) {
      if (sig.substr(0, i).ends_with("operator")) continue;
      paren = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, paren);
  // Drop the return type: the last blank outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth) --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  head = head.substr(start);
  while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
  // Drop template arguments, which make frames unreadable.
  std::string out;
  depth = 0;
  for (char c : head) {
    if (c == '<') ++depth;
    else if (c == '>' && depth) --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

std::string FrameText(const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  std::string_view tail = path;
  if (last != std::string_view::npos) {
    size_t prev = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
    tail = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{}[.../{}:{}]", QualifiedName(loc.function_name()), tail, loc.line());
}

Error Trace(Error err, SourceLocation loc) {
  if (!err) return err;
  // An already traced error gets the frame appended in place and the same object is returned, so
  // the result compares equal to err.
  auto traced = std::dynamic_pointer_cast<TracedError>(err.shared());
  if (!traced) {
    traced = std::make_shared<TracedError>(std::move(err));
  }
  traced->trace().push_back(FrameText(loc));
  return Error(traced);
}

bool IsTracedError(const Error& err) {
  return dynamic_cast<const TracedError*>(err.impl()) != nullptr;
}

Error UnTrace(const Error& err) {
  if (auto* t = dynamic_cast<const TracedError*>(err.impl())) return t->original();
  return err;
}

// For Trace(Wrap(Trace(S), "open: x")), UnTrace yields the wrapper, its Unwrap yields the traced
// S, and the next UnTrace yields S itself, which matches.
bool Is(const Error& err, const Error& target) {
  Error cur = UnTrace(err);
  while (cur) {
    if (cur == target) return true;
    cur = UnTrace(cur.impl()->Unwrap());
  }
  // Reached only when no link matched; two empty handles count as the same error.
  return !target && !err;
}

std::vector<std::string> Frames(const Error& err) {
  if (auto* t = dynamic_cast<const TracedError*>(err.impl()))
    return const_cast<TracedError*>(t)->trace();
  return {};
}

}  // namespace commerr
