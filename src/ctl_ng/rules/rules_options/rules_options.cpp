/*
 * Builds the incoming-rule vocabulary, which GetOptions combines: condition and action schemas
 * with their operators, inputs and follow-up lists, and the selection entries the form offers. The
 * folder actions render a select over the caller's folder choices and start at INBOX. The date
 * selection holds today's date, read from the Clock and written by LocalDate in the server's local
 * zone, so a caller passing its own clock gets a fixed date.
 */
#include "ctl_ng/rules/rules_options/rules_options.h"

#include <ctime>

#include "ctl_ng/rules/structs/inputs.h"

namespace ctl_ng::rules::rules_options {

using structs::SchemaAction;
using structs::SchemaCondition;
using structs::SchemaOp;

namespace {

// In each operator pair the first string is what a rule stores and the second is the caption
// shown.
std::vector<SchemaOp> DateOps() {
  return {{"=", "равна"}, {">=", "начиная с"}, {"<=", "заканчивая"}};
}
std::vector<SchemaOp> SizeOps() { return {{"<", "менее"}, {">", "более"}, {"=", "равен"}}; }
std::vector<SchemaOp> ScoreOps() {
  return {{"<=", "менее или равно"}, {">=", "более или равно"}, {"=", "равно"}};
}
std::vector<SchemaOp> BodyOps() { return {{"=", "содержит"}, {"!", "не содержит"}}; }

// The operator and the value follow the key: key 1 for header gives 1, 2, 3. inputType defaults to
// "text".
SchemaCondition Cond(const std::string& kw, int key, std::vector<SchemaOp> ops, structs::ValInput f,
                     const std::string& inputType = "text") {
  return {kw, key, key + 1, key + 2, std::move(ops), inputType, std::move(f)};
}

SchemaAction Act(const std::string& kw, const std::string& valueType, const std::string& def,
                 std::vector<StrList> choices, StrList next, structs::ValInput f) {
  return {kw, valueType, def, std::move(choices), std::move(next), std::move(f), nullptr};
}

}  // namespace

Clock SystemClock() {
  // The clock is read at each call, not when SystemClock builds it.
  return [] { return std::chrono::system_clock::now(); };
}

std::string LocalDate(std::chrono::system_clock::time_point now) {
  // localtime_r uses the process's time zone (TZ), so the result is the server's local day; the
  // 10-character result fits the buffer.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::map<std::string, SchemaCondition> GetSchemaConditions() {
  auto text = structs::InputOf("text");
  std::map<std::string, SchemaCondition> m;
  // "date" is both the rendered input type and the condition's InputType.
  m["date"] = Cond("date", 0, DateOps(), structs::InputOf("date"), "date");
  m["to"] = Cond("to", 0, structs::TextOperators(), text);
  m["from"] = Cond("from", 0, structs::TextOperators(), text);
  m["header"] = Cond("header", 1, structs::TextOperators(), text);
  // pattern and title become attributes of the rendered input, so the form itself checks the
  // format: a byte count, or a number with a K or M suffix.
  m["size"] = Cond("size", 0, SizeOps(),
                   structs::InputOf("text", {{"pattern", "[0-9]+[KMkm]*"},
                                             {"title", "формат: 1048576, 1024K или 1M"}}));
  m["spam_score"] = Cond("spam_score", 0, ScoreOps(),
                         structs::InputOf("text", {{"pattern", "[-]*[0-9]+([.]{1}[0-9]+)*"},
                                                   {"title", "Формат: 5, 5.0, -5 или -5.0"}}));
  m["body"] = Cond("body", 0, BodyOps(), text);
  // No operator, no value and no input.
  m["all"] = SchemaCondition{"all", 0, -1, -1, {}, "none", nullptr};
  return m;
}

std::map<std::string, SchemaAction> GetSchemaActions(const FolderChoices& folders) {
  auto folder = structs::SelectOver(folders);
  auto text = structs::InputOf("text");
  auto none = structs::Nothing();
  std::map<std::string, SchemaAction> m;
  // Starts at INBOX. Neither another to_folder nor a redirect_to or reject may follow a move into
  // a folder.
  m["to_folder"] =
      Act("to_folder", "list", "INBOX", folders,
          {"copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_seen", "mark_as_flagged"},
          folder);
  m["copy_to_folder"] = Act("copy_to_folder", "list", "INBOX", folders,
                            {"to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged",
                             "copy_to", "reply_msg", "stop"},
                            folder);
  m["mark_as_seen"] =
      Act("mark_as_seen", "none", "", {},
          {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_flagged"}, none);
  m["mark_as_flagged"] =
      Act("mark_as_flagged", "none", "", {},
          {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_seen"}, none);
  // After a redirect only copy_to or reply_msg may follow.
  m["redirect_to"] = Act("redirect_to", "text", "", {}, {"copy_to", "reply_msg"}, text);
  m["copy_to"] = Act("copy_to", "text", "", {},
                     {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen",
                      "mark_as_flagged", "reply_msg", "copy_to", "stop"},
                     text);
  // The empty starting text makes the reply area open blank.
  m["reply_msg"] = Act("reply_msg", "textarea", "", {},
                       {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen",
                        "mark_as_flagged", "copy_to", "reply_msg", "reject", "stop"},
                       structs::TextAreaStartingWith(""));
  // The empty follow-up lists mean that nothing may come after reject or stop.
  m["reject"] = Act("reject", "none", "", {}, {}, none);
  m["stop"] = Act("stop", "none", "", {}, {}, none);
  return m;
}

std::vector<structs::SelCondition> GetSelectionsConditions(const Clock& now) {
  const std::string addr = structs::kExampleAddress;
  // The date entry comes first, filled with today via now(); the rest follow and "all" is appended
  // last, giving eleven entries.
  auto out = std::vector<structs::SelCondition>{{"Дата", "date", {"date", "=", LocalDate(now())}}};
  for (auto& e : structs::AddressEntries()) out.push_back(std::move(e));
  const std::vector<structs::SelCondition> rest = {
      {"Заголовок \"Кому\"", "To", {"header", "To", "=", addr}},
      {"Заголовок \"От кого\"", "From", {"header", "From", "=", addr}},
      {"Тема", "Subject", {"header", "Subject", "=", "some subject"}},
      {"Получатель копии", "Cc", {"header", "Cc", "=", addr}},
      {"Размер", "size", {"size", "=", "100K"}},
      {"Количество очков спама", "spam_score", {"spam_score", "=", "5"}},
      {"Тело письма", "body", {"body", "=", "hello"}},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  out.push_back(structs::AllEntry());
  return out;
}

std::vector<structs::SelAction> GetSelectionsActions() {
  return {
      {"Положить в папку", "to_folder"},           {"Копировать в папку", "copy_to_folder"},
      {"Отметить как прочтенное", "mark_as_seen"}, {"Отметить флагом", "mark_as_flagged"},
      {"Перенаправить на", "redirect_to"},         {"Отправить копию на", "copy_to"},
      {"Ответить сообщением", "reply_msg"},        {"Отклонить", "reject"},
      {"Остановить обработку правил", "stop"},
  };
}

structs::Options GetOptions(const FolderChoices& folders, const Clock& now) {
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions();
  o.Schema.Actions = GetSchemaActions(folders);
  // now is read once, when the selections are built.
  o.Selections.Conditions = GetSelectionsConditions(now);
  o.Selections.Actions = GetSelectionsActions();
  return o;
}

}  // namespace ctl_ng::rules::rules_options
