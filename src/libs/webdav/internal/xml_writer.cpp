// The XML writer and the raw value's writing, token stream and decoding checks.
#include <fmt/format.h>

#include <map>

#include "libs/helpers/utf8/utf8.h"
#include "libs/webdav/internal/xml.h"

namespace webdav::internal {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// Characters XML 1.0 cannot carry at all; they are written as U+FFFD.
bool IsXMLChar(char32_t r) {
  if (r < 0x20) return r == '\t' || r == '\n' || r == '\r';
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  return r != 0xFFFE && r != 0xFFFF && r <= 0x10FFFF;
}

// The reference that stands for r in text (attr false) or in a double-quoted attribute
// value, where tab and newline are escaped too so that a reader's value normalisation keeps
// them; empty when r stands for itself.
std::string_view Reference(char32_t r, bool attr) {
  switch (r) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '\r':
      return "&#xD;";
    case '\n':
      return attr ? "&#xA;" : "";
    case '\t':
      return attr ? "&#x9;" : "";
    default:
      return {};
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool attr) {
  while (!s.empty()) {
    helpers::utf8::DecodedRune d = helpers::utf8::DecodeRune(s);
    s.remove_prefix(d.size);
    char32_t r =
        helpers::utf8::IsInvalid(d) || !IsXMLChar(d.rune) ? helpers::utf8::kRuneError : d.rune;
    std::string_view ref = Reference(r, attr);
    if (ref.empty()) {
      helpers::utf8::AppendRune(out, r);
    } else {
      out += ref;
    }
  }
}

// s with what XML cannot carry replaced by U+FFFD, and every occurrence of end (the text
// that would close a comment or processing instruction early) broken with a blank.
std::string Unterminated(std::string_view s, std::string_view end) {
  std::string out;
  while (!s.empty()) {
    helpers::utf8::DecodedRune d = helpers::utf8::DecodeRune(s);
    s.remove_prefix(d.size);
    helpers::utf8::AppendRune(out, helpers::utf8::IsInvalid(d) || !IsXMLChar(d.rune)
                                       ? helpers::utf8::kRuneError
                                       : d.rune);
    if (out.ends_with(end)) out.insert(out.size() - end.size() + 1, " ");
  }
  // A comment may not end in its own first character either ("--->").
  if (!out.empty() && out.back() == end.front()) out += ' ';
  return out;
}

}  // namespace

void XmlWriter::OpenTag(const Name& name, const std::vector<Attr>& attrs, bool received) {
  std::string scope = open_.empty() ? std::string() : open_.back().default_ns;
  out_ += '<';
  out_ += name.Local;
  if (!name.Space.empty()) {
    out_ += " xmlns=\"";
    AppendEscaped(out_, name.Space, true);
    out_ += '"';
    scope = name.Space;
  } else if (received && !scope.empty()) {
    out_ += " xmlns=\"\"";
    scope.clear();
  }
  // Attributes in a namespace need a prefix; each element declares its own.
  std::map<std::string, std::string> prefixes;
  for (const Attr& a : attrs) {
    if (a.name.Space.empty() && a.name.Local == "xmlns") continue;  // declarations are ours
    out_ += ' ';
    if (a.name.Space == kXMLNamespace) {
      out_ += "xml:";
    } else if (!a.name.Space.empty()) {
      auto [it, added] = prefixes.emplace(a.name.Space, fmt::format("ns{}", prefixes.size() + 1));
      if (added) {
        out_ += "xmlns:" + it->second + "=\"";
        AppendEscaped(out_, a.name.Space, true);
        out_ += "\" ";
      }
      out_ += it->second + ":";
    }
    out_ += a.name.Local;
    out_ += "=\"";
    AppendEscaped(out_, a.value, true);
    out_ += '"';
  }
  out_ += '>';
  open_.push_back({name.Local, std::move(scope)});
}

void XmlWriter::Start(const Name& name, const std::vector<Attr>& attrs) {
  OpenTag(name, attrs, false);
}

void XmlWriter::StartReceived(const StartElement& s) { OpenTag(s.name, s.attrs, true); }

void XmlWriter::End() {
  if (open_.empty()) return;
  out_ += "</" + open_.back().local + ">";
  open_.pop_back();
}

void XmlWriter::Text(std::string_view s) { AppendEscaped(out_, s, false); }

void XmlWriter::Comment(std::string_view s) { out_ += "<!--" + Unterminated(s, "--") + "-->"; }

void XmlWriter::ProcInst(std::string_view target, std::string_view inst) {
  out_ += "<?";
  out_ += target;
  if (!inst.empty()) out_ += " " + Unterminated(inst, "?>");
  out_ += "?>";
}

// Directives come only from code (a received element never holds one); angle brackets
// inside would end or open a tag, so they become blanks.
void XmlWriter::Directive(std::string_view s) {
  std::string text = Unterminated(s, "--");
  for (char& c : text)
    if (c == '<' || c == '>') c = ' ';
  out_ += "<!" + text + ">";
}

void RawXMLValue::MarshalXML(XmlWriter& w) const {
  if (out) {
    out->MarshalXML(w);
    return;
  }
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, StartElement>) {
          w.StartReceived(t);
          for (const RawXMLValue& c : children) c.MarshalXML(w);
          w.End();
        } else if constexpr (std::is_same_v<T, CharData>) {
          w.Text(t.text);
        } else if constexpr (std::is_same_v<T, internal::Comment>) {
          w.Comment(t.text);
        } else if constexpr (std::is_same_v<T, internal::ProcInst>) {
          w.ProcInst(t.target, t.inst);
        } else if constexpr (std::is_same_v<T, internal::Directive>) {
          w.Directive(t.text);
        }
      },
      tok);
}

std::optional<Name> RawXMLValue::XMLName() const {
  if (const StartElement* s = Start()) return s->name;
  return std::nullopt;
}

namespace {

const char kMarshalOnly[] = "webdav: called RawXMLValue.TokenReader on a marshal-only XML value";

bool HoldsMarshalOnly(const RawXMLValue& v) {
  if (v.out) return true;
  for (const RawXMLValue& c : v.children)
    if (HoldsMarshalOnly(c)) return true;
  return false;
}

}  // namespace

commerr::Result<TokenStream> RawXMLValue::TokenReader() const {
  if (HoldsMarshalOnly(*this)) return commerr::Err(commerr::New(kMarshalOnly));
  return TokenStream(*this);
}

std::optional<Token> TokenStream::Next() {
  if (ended_) return std::nullopt;
  const StartElement* start = v_->Start();
  if (!start) {
    ended_ = true;
    return v_->tok;
  }
  if (!started_) {
    started_ = true;
    return v_->tok;
  }
  while (index_ < v_->children.size()) {
    if (!child_) child_ = std::make_unique<TokenStream>(v_->children[index_]);
    if (std::optional<Token> t = child_->Next()) return t;
    child_.reset();
    ++index_;
  }
  ended_ = true;
  return EndElement{start->name};
}

commerr::Error CheckElementName(const Name& have, const Name& want) {
  if (have.Local != want.Local)
    return commerr::New("expected element type <" + want.Local + "> but have <" + have.Local + ">");
  if (!want.Space.empty() && have.Space != want.Space)
    return commerr::New("expected element <" + want.Local + "> in name space " + want.Space +
                        " but have " + (have.Space.empty() ? "no name space" : have.Space));
  return {};
}

commerr::Error RawXMLValue::CheckDecodable(const Name& want) const {
  if (HoldsMarshalOnly(*this)) return commerr::Trace(commerr::New(kMarshalOnly));
  const StartElement* s = Start();
  if (!s) return commerr::New("EOF");
  return CheckElementName(s->name, want);
}

RawXMLValue NewRawXMLElement(Name name, std::vector<Attr> attrs,
                             std::vector<RawXMLValue> children) {
  RawXMLValue v;
  v.tok = StartElement{std::move(name), std::move(attrs)};
  v.children = std::move(children);
  return v;
}

std::string CharDataOf(const RawXMLValue& element) {
  std::string out;
  for (const RawXMLValue& c : element.children)
    if (const CharData* t = c.out ? nullptr : std::get_if<CharData>(&c.tok)) out += t->text;
  return out;
}

bool FieldMatches(const RawXMLValue& v, const Name& field) {
  const StartElement* s = v.Start();
  return s && s->name.Local == field.Local && (field.Space.empty() || s->name.Space == field.Space);
}

}  // namespace webdav::internal
