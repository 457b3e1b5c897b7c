// The FETCH items of the PostgreSQL storage: the column each one adds to the statement and
// the reply it forms from the value read. Attributes, envelopes, structures and the header
// sections of the message come from rows stored at delivery; only the items that answer
// with message bytes and the sections with part numbers read the payload, and the shared
// section code cuts those from it. BODY[], RFC822 and TEXT of the whole message are the
// stored bytes exactly, so their count always equals RFC822.SIZE.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/body_texts.h"
#include "libs/imapgrammar/sections.h"
#include "libs/pgsql/array.h"
#include "libs/rawmessage/streams.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"

namespace plugins::modules::mailstorage::pgsql2::fetch {

using imapgrammar::AfterHeader;
using imapgrammar::Crlf;
using imapgrammar::FetchItem;
using imapgrammar::FetchKind;
using imapgrammar::FetchSection;
using imapgrammar::InternalDate;
using imapgrammar::Literal;

namespace {

// A text[][] in the server's text output ("{{name,value},...}") as its pairs; pairs that
// do not read are dropped.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  text = imapgrammar::TrimBlanks(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return out;
  text = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool quoted = false;
    for (; j < text.size(); ++j) {
      if (quoted && text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        quoted = !quoted;
      } else if (!quoted && text[j] == '}') {
        break;
      }
    }
    if (j >= text.size()) break;
    auto row = ::pgsql::ParseArray(text.substr(i, j - i + 1));
    if (row && row->size() == 2 && (*row)[0] && (*row)[1])
      out.emplace_back(std::move(*(*row)[0]), std::move(*(*row)[1]));
    i = j + 1;
  }
  return out;
}

// Stored fields as a header block; fields passes only the wanted names (upper case).
std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& rows,
                        const std::vector<std::string>* names, bool keep) {
  std::string out;
  for (const auto& [name, value] : rows) {
    if (names) {
      bool listed =
          std::find(names->begin(), names->end(), helpers::utf8::AsciiUpper(name)) != names->end();
      if (listed != keep) continue;
    }
    if (!out.empty()) out += "\r\n";
    out += Crlf(imapgrammar::TrimBlanks(fmt::format("{}: {}", name, value)));
  }
  if (!out.empty()) out += "\r\n\r\n";
  return out;
}

std::string SmallintArray(const std::vector<int64_t>& nums) {
  return fmt::format("array[{}]::smallint[]", fmt::join(nums, ","));
}

std::string Quoted(const std::string& prefix, const char* suffix) {
  return fmt::format("\"{}{}\"", prefix, suffix);
}

std::string PayloadJoin(const std::string& prefix) {
  return fmt::format("join {} as mp on (m.id = mp.message_id)", Quoted(prefix, "_message_payload"));
}

const std::vector<int64_t>& PartPath(const FetchItem& it) {
  return it.section == FetchSection::kNone ? it.partnum : it.section_part;
}

// The stored fields of the message's header as name/value pairs, read by a subquery of the FETCH
// statement itself and so from its snapshot: a function would read them under a snapshot of
// its own, and find none for a message that another session expunged meanwhile while the
// statement still gives that message's other items. extra narrows the fields.
std::string HeadersColumn(const std::string& prefix, const std::string& extra = "") {
  return fmt::format(
      "(select array_agg(array[h.name, h.raw_value] order by h.id) from {} as h where "
      "h.message_id = m.id and h.section = {}{})::text",
      Quoted(prefix, "_message_header"), SmallintArray({}), extra);
}

}  // namespace

QueryPart ItemQueryPart(const FetchItem& it, const std::string& prefix, int param) {
  switch (it.kind) {
    case FetchKind::kUid:
      return {"m.id::text", "", {}};
    case FetchKind::kInternaldate:
      return {"m.date::text", "", {}};
    case FetchKind::kRfc822Size:
      return {"m.size::text", "", {}};
    case FetchKind::kFlags:
      // Plain SQL rather than the flags function, whose statements run anew for every row.
      // The names come from one map of the user's flags, joined once as a single row (so the
      // rows keep the order of the numbered messages); ids without a name are left out, as a
      // join with the flags would.
      return {fmt::format("coalesce((select array_remove(array(select fm.names ->> u.fid::text "
                          "from unnest(mf.flags) with ordinality as u(fid, ord) order by u.ord), "
                          "null) from {} as mf where mf.message_id = m.id), '{{}}')::text",
                          Quoted(prefix, "_message_flag")),
              fmt::format("cross join (select jsonb_object_agg(id, name) as names from {}) as fm",
                          Quoted(prefix, "_flag")),
              {}};
    case FetchKind::kEnvelope:
      return {"e.data",
              fmt::format("join {} as e on (m.id = e.message_id)", Quoted(prefix, "_envelope")),
              {}};
    case FetchKind::kBodystructure:
      return {"bs_long.struct_ext",
              fmt::format("join {} as bs_long on (m.id = bs_long.message_id)",
                          Quoted(prefix, "_bodysrtucture")),
              {}};
    case FetchKind::kRfc822:
    case FetchKind::kRfc822Text:
      return {"mp.data", PayloadJoin(prefix), {}};
    case FetchKind::kRfc822Header:
      return {HeadersColumn(prefix), "", {}};
    case FetchKind::kBody:
      break;
  }
  if (it.structure)
    return {
        "bs.struct",
        fmt::format("join {} as bs on (m.id = bs.message_id)", Quoted(prefix, "_bodysrtucture")),
        {}};
  // A part may be an attached message, whose own parts and header have no stored rows.
  if (!PartPath(it).empty()) return {"mp.data", PayloadJoin(prefix), {}};
  switch (it.section) {
    case FetchSection::kNone:
    case FetchSection::kText:
      return {"mp.data", PayloadJoin(prefix), {}};
    case FetchSection::kHeader:
    case FetchSection::kMime:
      return {HeadersColumn(prefix), "", {}};
    case FetchSection::kHeaderFields:
    case FetchSection::kHeaderFieldsNot: {
      // The names from the client travel as one bound text array, never in the text.
      std::vector<std::string> lower;
      for (const auto& h : it.headers) lower.push_back(helpers::utf8::AsciiLower(h));
      return {HeadersColumn(
                  prefix,
                  fmt::format(" and coalesce(lower(h.name) = any(${}::text[]), false) "
                              "<> {}",
                              param, it.section == FetchSection::kHeaderFields ? "false" : "true")),
              "",
              {::pgsql::Param(lower)}};
    }
  }
  return {};
}

namespace {

std::string OtherResult(const ctx::Context& c, const FetchItem& it, std::string_view v, bool null) {
  switch (it.kind) {
    case FetchKind::kUid:
    case FetchKind::kInternaldate:
    case FetchKind::kRfc822Size:
    case FetchKind::kFlags:
    case FetchKind::kEnvelope:
    case FetchKind::kBodystructure:
      break;
    case FetchKind::kRfc822:
      return "RFC822 " + Literal(v);
    case FetchKind::kRfc822Text:
      return "RFC822.TEXT " + Literal(AfterHeader(v));
    case FetchKind::kRfc822Header:
      return "RFC822.HEADER " + Literal(null ? "" : HeaderBlock(Pairs(v), nullptr, false));
    case FetchKind::kBody:
      break;
  }
  if (it.structure) return fmt::format("BODY {}", v);
  if (!PartPath(it).empty())
    return imapgrammar::SectionReply(c, it, std::make_shared<rawmessage::ViewReader>(v));
  switch (it.section) {
    case FetchSection::kNone: {
      auto [cut, origin] = imapgrammar::PartialCut(it, v);
      return fmt::format("BODY[]{} {}", origin, Literal(cut));
    }
    case FetchSection::kText: {
      auto [cut, origin] = imapgrammar::PartialCut(it, AfterHeader(v));
      return fmt::format("BODY[TEXT]{} {}", origin, Literal(cut));
    }
    case FetchSection::kHeader:
    case FetchSection::kMime: {  // MIME always has part numbers
      std::string block = null ? "" : HeaderBlock(Pairs(v), nullptr, false);
      if (block.empty()) return "BODY[HEADER] {2}\r\n\r\n";
      auto [cut, origin] = imapgrammar::PartialCut(it, block);
      return fmt::format("BODY[HEADER]{} {}", origin, Literal(cut));
    }
    case FetchSection::kHeaderFields:
    case FetchSection::kHeaderFieldsNot: {
      bool keep = it.section == FetchSection::kHeaderFields;
      std::string word = fmt::format("{} ({})", keep ? "HEADER.FIELDS" : "HEADER.FIELDS.NOT",
                                     fmt::join(it.headers, " "));
      std::string block = null ? "" : HeaderBlock(Pairs(v), &it.headers, keep);
      // Nothing left is answered like no rows at all.
      if (block.empty()) return fmt::format("BODY[{}] {{2}}\r\n\r\n", word);
      auto [cut, origin] = imapgrammar::PartialCut(it, block);
      return fmt::format("BODY[{}]{} {}", word, origin, Literal(cut));
    }
  }
  return {};
}

}  // namespace

std::string ItemResult(const ctx::Context& c, const FetchItem& it, std::string_view v, bool null) {
  std::string out;
  AppendItemResult(out, c, it, v, null);
  return out;
}

void AppendFlagsResult(std::string& out, std::string_view value, bool null,
                       std::string_view without) {
  out.append("FLAGS (");
  auto names = ::pgsql::ParseTextArray(null ? std::string_view("{}") : value);
  const std::string left_out = helpers::utf8::AsciiLower(without);
  bool first = true;
  if (names)
    for (const auto& name : *names) {
      if (!left_out.empty() && helpers::utf8::AsciiLower(name) == left_out) continue;
      if (!first) out += ' ';
      out.append(name);
      first = false;
    }
  out += ')';
}

// The items that every message of a large folder asks for are appended piece by piece.
void AppendItemResult(std::string& out, const ctx::Context& c, const FetchItem& it,
                      std::string_view v, bool null) {
  auto put = [&](std::string_view word, std::string_view value) {
    out.append(word);
    out.append(value);
  };
  switch (it.kind) {
    case FetchKind::kUid:
      return put("UID ", v);
    case FetchKind::kInternaldate: {
      auto secs = ::pgsql::ParseInt(v);
      return put("INTERNALDATE ", InternalDate(secs ? *secs : 0));
    }
    case FetchKind::kRfc822Size:
      return put("RFC822.SIZE ", v);
    case FetchKind::kFlags:
      return AppendFlagsResult(out, v, null);
    case FetchKind::kEnvelope:
      return put("ENVELOPE ", v);
    case FetchKind::kBodystructure:
      return put("BODYSTRUCTURE ", v);
    case FetchKind::kRfc822:
    case FetchKind::kRfc822Text:
    case FetchKind::kRfc822Header:
    case FetchKind::kBody:
      out.append(OtherResult(c, it, v, null));
  }
}

}  // namespace plugins::modules::mailstorage::pgsql2::fetch
