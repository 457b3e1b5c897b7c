// Sections are resolved over the raw entity reader: parts are split from the stream as it
// is read and an attached message is parsed from its part's body stream, so nothing is
// copied on the way down and nothing after the named entity is read.
#include "libs/imapgrammar/sections.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/body_texts.h"
#include "libs/journal/journal.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"

namespace imapgrammar {

namespace {

using rawmessage::RawEntity;

// Part numbers followed by one path at most. Each may enter an attached message, and MIME
// nesting deeper than this is an opaque leaf everywhere else.
constexpr size_t kMaxPathLevels = rawmessage::kMaxMimeDepth;

bool IsAttachedMessage(const RawEntity& e) { return e.media_type() == "message/rfc822"; }

bool IsMultipart(const RawEntity& e) { return e.media_type().starts_with("multipart/"); }

std::string Body(const ctx::Context& c, RawEntity& e) {
  if (!e.body) return {};
  auto bytes = rawmessage::ReadAll(*e.body);
  if (!bytes) {
    journal::Debug(c, bytes.error());
    return {};
  }
  return std::move(*bytes);
}

// The message carried in the body of a message/rfc822 entity.
std::optional<RawEntity> Attached(const ctx::Context& c, RawEntity& e) {
  if (!e.body) return std::nullopt;
  auto m = rawmessage::Read(e.body);
  if (!m) {
    journal::Debug(c, m.error());
    return std::nullopt;
  }
  return std::move(*m);
}

// Part n of a multipart entity; 0 counts as 1.
std::optional<RawEntity> NthPart(const ctx::Context& c, RawEntity& e, int64_t n) {
  auto parts = e.MultipartReader();
  if (!parts) return std::nullopt;
  for (int64_t i = 1;; ++i) {
    auto part = parts->NextPart();
    if (!part) {
      if (!commerr::Is(part.error(), osteltypes::ErrEOF)) journal::Debug(c, part.error());
      return std::nullopt;
    }
    if (i >= n) return std::move(*part);
  }
}

// RFC 3501, section 6.4.5: the parts of a multipart entity are numbered from 1, a message
// that is not multipart has its body as its only part 1, and the numbers after a part of
// type message/rfc822 number the parts of the message it carries.
std::optional<RawEntity> Resolve(const ctx::Context& c, RawEntity root,
                                 const std::vector<int64_t>& path) {
  if (path.size() > kMaxPathLevels) return std::nullopt;
  RawEntity cur = std::move(root);
  bool message = true;  // cur is a message, not yet one of its parts
  for (int64_t n : path) {
    if (!message && IsAttachedMessage(cur)) {
      auto inner = Attached(c, cur);
      if (!inner) return std::nullopt;
      cur = std::move(*inner);
      message = true;
    }
    if (IsMultipart(cur)) {
      auto part = NthPart(c, cur, n);
      if (!part) return std::nullopt;
      cur = std::move(*part);
    } else if (!message || n > 1) {
      return std::nullopt;
    }
    message = false;
  }
  return cur;
}

std::string SectionName(const FetchItem& it, const std::string& pn) {
  std::string pre = pn.empty() ? "" : pn + ".";
  switch (it.section) {
    case FetchSection::kNone:
      return pn;
    case FetchSection::kHeader:
      return pre + "HEADER";
    case FetchSection::kHeaderFields:
    case FetchSection::kHeaderFieldsNot:
      return fmt::format(
          "{}{} ({})", pre,
          it.section == FetchSection::kHeaderFields ? "HEADER.FIELDS" : "HEADER.FIELDS.NOT",
          fmt::join(it.headers, " "));
    case FetchSection::kText:
      return pre + "TEXT";
    case FetchSection::kMime:
      return pn + ".MIME";
  }
  return pn;
}

// The content of the section of entity e, which the item's part numbers named; nullopt
// when the section names nothing there.
std::optional<std::string> Content(const ctx::Context& c, const FetchItem& it, RawEntity& e,
                                   bool whole_message) {
  switch (it.section) {
    case FetchSection::kNone: {
      if (whole_message) {
        rawmessage::StringWriter w;
        (void)e.header.WriteTo(w);  // a string writer never fails
        return w.str() + Body(c, e);
      }
      std::string body = Body(c, e);
      return IsMultipart(e) ? body : Crlf(body);
    }
    case FetchSection::kMime:
      return HeaderBlock(*e.header.Fields());
    default:
      break;
  }
  // HEADER, HEADER.FIELDS and TEXT after part numbers are those of the attached message
  // when the part is one; other parts answer with their own.
  std::optional<RawEntity> inner;
  if (!whole_message && IsAttachedMessage(e)) {
    inner = Attached(c, e);
    if (!inner) return std::nullopt;
  }
  RawEntity& m = inner ? *inner : e;
  switch (it.section) {
    case FetchSection::kHeader:
      return HeaderBlock(*m.header.Fields());
    case FetchSection::kHeaderFields:
    case FetchSection::kHeaderFieldsNot:
      return HeaderBlock(*m.header.Fields(), &it.headers,
                         it.section == FetchSection::kHeaderFields);
    default:
      return Body(c, m);
  }
}

}  // namespace

std::string HeaderBlock(osteltypes::ImapMessageHeaderFields& fields,
                        const std::vector<std::string>* names, bool keep) {
  std::string out;
  while (fields.Next()) {
    if (names) {
      std::string key = fields.Key();
      key = helpers::utf8::AsciiUpper(key);
      bool listed = std::find(names->begin(), names->end(), key) != names->end();
      if (listed != keep) continue;
    }
    auto raw = fields.Raw();
    out += Crlf(TrimBlanks(raw ? *raw : std::string()));
    out += "\r\n";
  }
  return out + "\r\n";
}

std::string SectionReply(const ctx::Context& c, const FetchItem& it,
                         std::shared_ptr<osteltypes::Reader> message) {
  const auto& nums = it.section == FetchSection::kNone ? it.partnum : it.section_part;
  std::string name = SectionName(it, PartNumbersText(nums));
  std::optional<std::string> content;
  if (auto root = rawmessage::Read(std::move(message)); !root) {
    journal::Debug(c, root.error());
  } else if (auto e = Resolve(c, std::move(*root), nums)) {
    content = Content(c, it, *e, nums.empty());
  }
  if (!content) {
    journal::Debug(c, "message part is nil");
    bool header = it.section == FetchSection::kHeader ||
                  it.section == FetchSection::kHeaderFields ||
                  it.section == FetchSection::kHeaderFieldsNot;
    return fmt::format("BODY[{}] {}", name, Literal(header ? "\r\n" : ""));
  }
  auto [cut, origin] = PartialCut(it, *content);
  return fmt::format("BODY[{}]{} {}", name, origin, Literal(cut));
}

}  // namespace imapgrammar
