// Feeds arbitrary bytes to the INI reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cfg/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ini = cfg::ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ini) (void)ini->WEB.HttpPort;
  else (void)cfg::MissingSection(ini.error());
  return 0;
}
