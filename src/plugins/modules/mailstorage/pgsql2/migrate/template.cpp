/*
 * Renders the per-mailbox migration templates by filling each {{.name}} reference from a variable
 * map. Render splits a text into literal pieces, each optionally followed by one variable name,
 * and only then looks the names up, so a syntax error is reported even when variables are missing.
 * Rendered::Wrap runs Render over a whole file set and keeps the rendered strings alive alongside
 * the file entries that refer to them.
 */
#include "plugins/modules/mailstorage/pgsql2/migrate/template.h"

#include <fmt/format.h>

namespace plugins::modules::mailstorage::pgsql2::migrate {

namespace {

// Strips only ASCII spaces at both ends; tabs and newlines inside the braces are kept and then
// fail the action check.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// True for a non-empty run of ASCII letters, digits and underscores; any other byte, including
// non-ASCII, rejects the name.
bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

commerr::Result<std::string> Render(std::string_view text, const M& vars) {
  // Parse first, so that a malformed file fails whatever the variables are.
  struct Piece {
    std::string_view lit;
    std::string_view var;  // empty: a literal only
  };
  std::vector<Piece> pieces;
  size_t pos = 0;
  // Each pass consumes one action. For "a{{ .x }}b" the pieces are {"a","x"} then {"b",""}. The
  // trailing piece always has an empty var, so text after the last action is kept. A stray "}}"
  // with no "{{" before it stays literal text.
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.push_back({text.substr(pos), {}});
      break;
    }
    // The search for "}}" starts after the opening braces, so "{{}}" yields an empty action, which
    // the next check rejects.
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return commerr::Err(commerr::New(fmt::format("template: unclosed action at byte {}", open)));
    std::string_view action = Trim(text.substr(open + 2, close - open - 2));
    // The action must be a dot plus at least one identifier byte: ".x" passes, while ".", "x" and
    // ".a.b" fail.
    if (action.size() < 2 || action.front() != '.' || !IsIdent(action.substr(1)))
      return commerr::Err(commerr::New(fmt::format("template: unsupported action \"{}\"", action)));
    pieces.push_back({text.substr(pos, open - pos), action.substr(1)});
    pos = close + 2;
  }
  std::string out;
  // Reserves room for the template's own size, which the output usually approaches.
  out.reserve(text.size());
  for (const Piece& p : pieces) {
    out += p.lit;
    if (p.var.empty()) continue;
    // A name that appears several times is looked up again at each use and gets the same value
    // each time.
    auto it = vars.find(p.var);
    if (it == vars.end())
      return commerr::Err(commerr::New(fmt::format("template: no value for \"{}\"", p.var)));
    out += it->second;
  }
  return out;
}

commerr::Result<std::unique_ptr<Rendered>> Rendered::Wrap(
    std::span<const ::migrate::EmbeddedFile> inner, const M& vars) {
  auto r = std::make_unique<Rendered>();
  r->texts_.reserve(inner.size());
  for (const auto& f : inner) {
    auto text = Render(f.text, vars);
    // The error keeps the original and gains the failing file's name as a prefix.
    if (!text) return commerr::Err(commerr::Wrap(text.error(), fmt::format("{}: {}", f.name, text.error().Text())));
    r->texts_.push_back(std::move(*text));
  }
  // files_ is built only after every text is in texts_. Because texts_ was reserved, no string
  // moves once the entries refer to it.
  for (size_t i = 0; i < inner.size(); ++i) r->files_.push_back({inner[i].name, r->texts_[i]});
  return r;
}

}  // namespace plugins::modules::mailstorage::pgsql2::migrate
