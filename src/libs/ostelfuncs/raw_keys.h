// Settings-database access under compound keys built at run time ("|"-joined paths of
// registry records and small state), for code that runs a sequence of reads and writes
// inside noerrors::PanicToError: each member throws the plugin's traced error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/ctx/context.h"

namespace ostelfuncs {

std::string MustGetString(const ctx::Context& c, const std::string& key);
void MustSetString(const ctx::Context& c, const std::string& key, const std::string& v);
int64_t MustGetInt(const ctx::Context& c, const std::string& key);
void MustSetInt(const ctx::Context& c, const std::string& key, int64_t v);
bool MustGetBool(const ctx::Context& c, const std::string& key);
void MustSetBool(const ctx::Context& c, const std::string& key, bool v);
void MustDel(const ctx::Context& c, const std::string& key);
std::vector<int64_t> MustGetIntList(const ctx::Context& c, const std::string& key);
std::vector<std::string> MustGetStringList(const ctx::Context& c, const std::string& key);
// The plugin's answer; never throws for a failing plugin (which answers false).
bool StrListContains(const ctx::Context& c, const std::string& key, const std::string& v);
void StringListMustAppend(const ctx::Context& c, const std::string& key, const std::string& v);
void StringListMustExclude(const ctx::Context& c, const std::string& key, const std::string& v);

}  // namespace ostelfuncs
