// The analysis the PostgreSQL storage makes of each message it stores, over the IMAP
// benchmark's message mix (PG_ANALYSIS_MSGS: a directory written by
// bench/pg_mailstore/gen_messages.py), pass by pass and whole:
//   BM_Pass/0  header rows of every part     BM_Pass/3  BODY
//   BM_Pass/1  decoded text of text parts    BM_Pass/4  BODYSTRUCTURE
//   BM_Pass/2  ENVELOPE                      BM_Analyse all five, as a store runs them
// Each pass makes its own view of the message, as the store does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelfuncs/text_decoding.h"
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"

namespace {

namespace tools = plugins::modules::mailstorage::pgsql2::imap_tools;

const std::vector<std::string>& Messages() {
  static const std::vector<std::string> msgs = [] {
    std::vector<std::string> out;
    const char* dir = std::getenv("PG_ANALYSIS_MSGS");
    if (!dir) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::ostringstream ss;
      ss << f.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }();
  return msgs;
}

// Runs one(message) over the messages in turn, counting messages and bytes.
template <class F>
void OverMessages(benchmark::State& state, F one) {
  const auto& msgs = Messages();
  if (msgs.empty()) return state.SkipWithError("PG_ANALYSIS_MSGS not set");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& m = msgs[i++ % msgs.size()];
    bytes += m.size();
    if (!one(m)) return state.SkipWithError("the message did not parse");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_Pass(benchmark::State& state) {
  auto c = ctx::Background();
  const int64_t pass = state.range(0);
  OverMessages(state, [&](const std::string& m) {
    auto v = tools::GetRawImapMessage(c, helpers::NewBytesReaderWriter(c, m));
    if (!v) return false;
    switch (pass) {
      case 0: benchmark::DoNotOptimize(tools::GetPartsHeaders(c, **v)); break;
      case 1: benchmark::DoNotOptimize(ostelfuncs::MsgDecodedTextParts(c, **v)); break;
      case 2: benchmark::DoNotOptimize(tools::EnvelopeFields(c, *(*v)->GetHeader())); break;
      default: benchmark::DoNotOptimize(tools::ToolBodyStruct(c, **v, pass == 4));
    }
    return true;
  });
}
BENCHMARK(BM_Pass)->DenseRange(0, 4);

// Wall time: the passes run on a thread of their own (see Analyse).
void BM_Analyse(benchmark::State& state) {
  auto c = ctx::Background();
  OverMessages(state, [&](const std::string& m) {
    auto a = tools::Analyse(c, helpers::NewBytesReaderWriter(c, m));
    benchmark::DoNotOptimize(a);
    return a.has_value();
  });
}
BENCHMARK(BM_Analyse)->UseRealTime();

}  // namespace
