#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/body_texts.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/text_decoding.h"
#include "libs/osteltypes/io.h"
#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/imap_view.h"
#include "libs/rawmessage/text_util.h"

namespace plugins::modules::mailstorage::pgsql2::imap_tools {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using imapgrammar::AddressList;
using imapgrammar::BodyExtension;
using imapgrammar::BodyParams;
using imapgrammar::Crlf;
using imapgrammar::Quote;
using imapgrammar::QuoteOrNil;
using imapgrammar::TrimBlanks;
using imapgrammar::TypeParts;
using imapgrammar::ValidUtf8;
using osteltypes::ImapMessage;
using osteltypes::ImapMessageHeader;

namespace {

// Enough for kMaxDepth levels of the walks in any build, sanitizers included.
constexpr size_t kAnalysisStack = size_t(8) << 20;
// MIME levels walked on the caller's stack.
constexpr size_t kInlineLevels = 8;

// The pieces of one text converted to UTF-8 under the charset detected over all of joined;
// when detection or conversion fails the pieces stay as they are.
void ToUtf8Pieces(const Context& c, std::string_view joined, std::vector<std::string*> pieces) {
  auto res = ostelfuncs::ToUtf8(joined);
  auto fail = [&](const Error& err) {
    journal::Debug(
        c, commerr::Trace(commerr::Wrap(err, fmt::format("get encoding: {}. Detected charset: {}",
                                                         err.Text(), res.charset))));
  };
  if (res.err) return fail(res.err);
  if (rawmessage::EqualFold(res.charset, "utf-8")) {
    for (auto* p : pieces) *p = ostelfuncs::CleanText(*p);
    return;
  }
  auto cs = rawmessage::FindWhatwgEncoding(res.charset);
  if (!cs) return fail(commerr::New("unsupported charset"));
  std::vector<std::string> out;
  for (auto* p : pieces) {
    auto t = rawmessage::ConvertToUtf8(*cs, *p);
    if (!t) return fail(t.error());
    out.push_back(ostelfuncs::CleanText(*t));
  }
  for (size_t i = 0; i < pieces.size(); ++i) *pieces[i] = std::move(out[i]);
}

std::string ToUtf8Text(const Context& c, std::string s) {
  ToUtf8Pieces(c, s, {&s});
  return s;
}

std::shared_ptr<ImapMessage> ViewOf(const Context& c, std::string bytes) {
  auto v = rawmessage::GetRawImapMessage(c, helpers::NewBytesReaderWriter(c, std::move(bytes)));
  if (!v) {
    journal::Debug(c, commerr::Trace(v.error()));
    return nullptr;
  }
  return *v;
}

// The parts of a multipart entity whose body is body, read through a view that has only its
// Content-Type: the body stays at hand for an entity in which no part is found.
std::shared_ptr<osteltypes::ImapMessageMultipartReader> PartsOf(
    const Context& c, ImapMessageHeader& h, const std::string& body,
    std::shared_ptr<ImapMessage>& keep) {
  keep = ViewOf(c, fmt::format("Content-Type: {}\r\n\r\n{}", h.Get("Content-Type"), body));
  return keep ? keep->MultipartReader() : nullptr;
}

bool IsEndOfParts(const Error& err) {
  return commerr::Is(err, osteltypes::ErrEOF) || commerr::Is(err, osteltypes::ErrUnexpectedEOF);
}

std::string Structure(const Context& c, ImapMessage& m, bool extended, int depth);

// The basic fields of a leaf and what follows them, over the body as rebuilt with CRLF line
// ends (only an attached message needs the rebuilt bytes; the rest needs their measure).
std::string Leaf(const Context& c, ImapMessageHeader& h, std::string_view raw, bool extended,
                 int depth) {
  const imapgrammar::CrlfMeasure rebuilt = imapgrammar::MeasureCrlf(raw);
  auto [type, sub] = TypeParts(h);
  std::string cte = h.Get("Content-Transfer-Encoding");
  std::string out =
      fmt::format("({} {} {} {} {} {} {}", Quote(type), Quote(sub), BodyParams(h),
                  QuoteOrNil(h.Get("Content-ID")), QuoteOrNil(h.Get("Content-Description")),
                  Quote(cte.empty() ? "7bit" : cte), rebuilt.size);
  std::string embedded;
  if (imapgrammar::IsAttachedMessage(h)) {
    std::shared_ptr<ImapMessage> inner;
    if (depth + 1 < kMaxDepth) {
      inner = ViewOf(c, Crlf(raw));
      if (!inner) inner = ViewOf(c, "");
    }
    if (inner) {
      // The embedded texts are converted by their own builders.
      embedded = " " + EnvelopeFields(c, *inner->GetHeader()) + " " +
                 Structure(c, *inner, extended, depth + 1);
    } else {
      embedded =
          " (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL "
          "\"7bit\" 0 0" +
          std::string(extended ? " NIL NIL NIL NIL" : "") + ")";
    }
    std::string tail = fmt::format(" {}", rebuilt.lines);
    if (extended) tail += " NIL " + BodyExtension(h);
    tail += ")";
    ToUtf8Pieces(c, out + tail, {&out, &tail});
    return out + embedded + tail;
  }
  std::string lower = type;
  lower = helpers::utf8::AsciiLower(lower);
  if (lower == "text") out += fmt::format(" {}", rebuilt.lines);
  if (extended) out += " NIL " + BodyExtension(h);
  out += ")";
  return ToUtf8Text(c, std::move(out));
}

std::string Structure(const Context& c, ImapMessage& m, bool extended, int depth) {
  auto h = m.GetHeader();
  auto body = m.GetBody();
  std::string raw = body ? std::move(*body) : std::string();
  if (!m.IsMultipart() || depth >= kMaxDepth) return Leaf(c, *h, raw, extended, depth);
  std::shared_ptr<ImapMessage> keep;
  auto mr = PartsOf(c, *h, raw, keep);
  std::string parts;
  int n = 0;
  while (mr) {
    auto part = mr->NextPart();
    if (!part) {
      if (!IsEndOfParts(part.error())) journal::Debug(c, commerr::Trace(part.error()));
      break;
    }
    parts += Structure(c, **part, extended, depth + 1);
    ++n;
  }
  if (n == 0) {
    // No boundary line: the whole body is one plain-text part.
    const imapgrammar::CrlfMeasure rebuilt = imapgrammar::MeasureCrlf(raw);
    parts = fmt::format("(\"text\" \"plain\" NIL NIL NIL \"7bit\" {} {}{})", rebuilt.size,
                        rebuilt.lines, extended ? " NIL NIL NIL NIL" : "");
  }
  std::string out = "(" + parts + " " + Quote(TypeParts(*h).second);
  if (extended) out += " " + BodyParams(*h) + " " + BodyExtension(*h);
  return out + ")";
}

void WalkHeaders(const Context& c, ImapMessage& m, std::vector<int16_t>& path, int depth,
                 PartsHeaders& out) {
  auto h = m.GetHeader();
  out.paths.push_back(path);
  auto fields = h->GetFields();
  out.rows.push_back(fields ? GetPartHeaderItems(c, *fields) : std::vector<HeaderRow>{});
  if (!m.IsMultipart() || depth >= kMaxDepth) return;
  auto body = m.GetBody();
  if (!body) return;
  std::shared_ptr<ImapMessage> keep;
  auto mr = PartsOf(c, *h, *body, keep);
  for (int n = 1; mr && n <= kMaxSectionNum; ++n) {
    auto part = mr->NextPart();
    if (!part) break;
    path.push_back(int16_t(n));
    WalkHeaders(c, **part, path, depth + 1, out);
    path.pop_back();
  }
}

}  // namespace

std::string EnvelopeFields(const Context& c, ImapMessageHeader& h) {
  std::string subject = h.Get("Subject");
  std::string from = AddressList(c, h.Get("From"));
  std::string sender = h.Get("Sender"), replyTo = h.Get("Reply-To");
  std::string head = fmt::format("({} ", QuoteOrNil(h.Get("Date")));
  std::string rest =
      fmt::format(" {} {} {} {} {} {} {} {})", from, sender.empty() ? from : AddressList(c, sender),
                  replyTo.empty() ? from : AddressList(c, replyTo), AddressList(c, h.Get("To")),
                  AddressList(c, h.Get("Cc")), AddressList(c, h.Get("Bcc")),
                  QuoteOrNil(h.Get("In-Reply-To")), QuoteOrNil(h.Get("Message-ID")));
  if (subject.size() <= 100) return ToUtf8Text(c, head + QuoteOrNil(subject) + rest);
  // A literal: its count is taken after the conversion, from the bytes actually stored.
  std::string subj = ValidUtf8(Crlf(subject));
  ToUtf8Pieces(c, fmt::format("{}{{{}}}\r\n{}{}", head, subj.size(), subj, rest),
               {&head, &subj, &rest});
  return fmt::format("{}{{{}}}\r\n{}{}", head, subj.size(), subj, rest);
}

std::string ToolBodyStruct(const Context& c, ImapMessage& m, bool extended) {
  return Structure(c, m, extended, 0);
}

PartsHeaders GetPartsHeaders(const Context& c, ImapMessage& m) {
  PartsHeaders out;
  std::vector<int16_t> path;
  WalkHeaders(c, m, path, 0, out);
  return out;
}

std::vector<HeaderRow> GetPartHeaderItems(const Context& c,
                                          osteltypes::ImapMessageHeaderFields& fields) {
  std::vector<HeaderRow> rows;
  while (fields.Next()) {
    auto raw = fields.Raw();
    if (!raw) continue;
    size_t colon = raw->find(':');
    if (colon == std::string::npos) continue;
    std::string name(TrimBlanks(std::string_view(*raw).substr(0, colon)));
    std::string value = ValidUtf8(Crlf(TrimBlanks(std::string_view(*raw).substr(colon + 1))));
    std::string decoded = helpers::DecodeRFC2047(value);
    auto conv = ostelfuncs::ToUtf8(decoded);
    if (conv.err) {
      journal::Debug(c,
                     commerr::Trace(commerr::Wrap(
                         conv.err, fmt::format("get encoding: {}. Detected charset: {}, text: {}",
                                               conv.err.Text(), conv.charset, decoded))));
      conv.text.clear();
    }
    rows.push_back({std::move(name), std::move(value), std::move(conv.text)});
  }
  return rows;
}

Result<std::shared_ptr<ImapMessage>> GetRawImapMessage(
    const Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> rw) {
  auto v = rawmessage::GetRawImapMessage(c, std::move(rw));
  if (!v) return commerr::Unexpected(commerr::Trace(v.error()));
  return v;
}

namespace {

Result<Analysis> AnalyseHere(const Context& c,
                             const std::shared_ptr<osteltypes::MessageReaderWriter>& rw) {
  Analysis a;
  auto v = GetRawImapMessage(c, rw);
  if (!v) return commerr::Unexpected(v.error());
  a.headers = GetPartsHeaders(c, **v);
  if (auto t = GetRawImapMessage(c, rw); !t)
    journal::Debug(c, t.error());
  else
    a.textParts = ostelfuncs::MsgDecodedTextParts(c, **t);
  v = GetRawImapMessage(c, rw);
  if (!v) return commerr::Unexpected(v.error());
  a.envelope = EnvelopeFields(c, *(*v)->GetHeader());
  for (bool extended : {false, true}) {
    v = GetRawImapMessage(c, rw);
    if (!v) return commerr::Unexpected(v.error());
    (extended ? a.bodystructure : a.body) = ToolBodyStruct(c, **v, extended);
  }
  return a;
}

struct Job {
  const Context* c;
  const std::shared_ptr<osteltypes::MessageReaderWriter>* rw;
  Result<Analysis> out = commerr::Unexpected(commerr::New("analysis did not run"));
};

void* RunJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->out = AnalyseHere(*job->c, *job->rw);
  } catch (const std::exception& e) {
    job->out = commerr::Unexpected(commerr::Trace(commerr::New(e.what())));
  }
  return nullptr;
}

// Each MIME level below the message needs a Content-Type field of its own, so their count
// bounds the depth of the walks.
size_t ContentTypeFields(std::string_view m) {
  static constexpr std::string_view kName = "content-type:";
  size_t n = 0;
  // Only a line's start can begin a field: from one LF to the next.
  for (size_t at = 0; at < m.size();) {
    if (m.size() - at >= kName.size() && rawmessage::EqualFold(m.substr(at, kName.size()), kName))
      ++n;
    size_t lf = m.find('\n', at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return n;
}

Result<Analysis> AnalyseBytes(const Context& c,
                              const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                              std::string_view bytes) {
  // The walks descend once per MIME level, up to kMaxDepth levels, and the caller may be a
  // connection task with a small stack: a message that can nest deeper than a few levels is
  // walked on a thread whose stack holds kMaxDepth levels.
  if (ContentTypeFields(bytes) <= kInlineLevels) return AnalyseHere(c, rw);
  Job job{&c, &rw};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kAnalysisStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &RunJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return commerr::Unexpected(
        commerr::Trace(commerr::New(fmt::format("analysis thread: {}", std::strerror(rc)))));
  pthread_join(t, nullptr);
  return std::move(job.out);
}

}  // namespace

Result<Analysis> Analyse(const Context& c,
                         const std::shared_ptr<osteltypes::MessageReaderWriter>& rw) {
  auto bytes = rw->ReadAll();
  if (!bytes) return commerr::Unexpected(commerr::Trace(bytes.error()));
  return Analyse(c, rw, *bytes);
}

Result<Analysis> Analyse(const Context& c,
                         const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                         std::string_view bytes) {
  auto a = AnalyseBytes(c, rw, bytes);
  if (a) return a;
  // Mail whose header does not parse is still delivered: it is described as a message
  // without header fields whose body is all of it.
  journal::Debug(c, commerr::Trace(commerr::Wrap(
                        a.error(), "header does not parse, stored without header fields")));
  auto text = helpers::NewBytesReaderWriter(c, "\r\n" + std::string(bytes));
  return AnalyseBytes(c, text, bytes);
}

}  // namespace plugins::modules::mailstorage::pgsql2::imap_tools
