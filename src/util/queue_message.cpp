/*
 * Builds the record a message enters the queue with, stamping a random ID and lower-casing the
 * sender and recipients.
 */
#include "util/queue_message.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelsettings/settings.h"

namespace util {

commerr::Result<osteltypes::QueueMessage> NewQueueMessage(
    const ctx::Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> body,
    const std::string& ip, const std::string& helo, const std::string& sender, bool tls,
    const helpers::StringSet& recipients, std::vector<std::string> listed_at) {
  auto server_name = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  // A failed ServerName read fails the whole call, and no record is built.
  if (!server_name) return commerr::Err(server_name.error());

  const std::string hex = helpers::randomid::NewHex();

  osteltypes::QueueMessage m;
  m.ReaderWriter = std::move(body);
  m.IP = ip;
  m.Helo = helo;
  m.SenderEmail = helpers::utf8::ToLower(sender);
  // Recipients keep the set's iteration order.
  for (const auto& r : recipients.Get()) m.Recipients.push_back(helpers::utf8::ToLower(r));
  m.TLS = tls;
  // An empty ServerName still yields an ID, one that ends in a bare "@".
  m.ID = hex + "@" + *server_name;
  m.ListedAt = std::move(listed_at);
  return m;
}

}  // namespace util
