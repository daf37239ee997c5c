// The dialog host's entry for the Amazon account dialog ("amazonaccount"):
// with no argument it adds an account, with a nickname it changes the
// stored account of that nickname, as the configure dialog's account list
// will.
#pragma once

#include <functional>
#include <memory>
#include <string>

class GlobalConfig;
class OVManagerProxy;

// Whether name is this entry.
bool IsAccountHostDialog(const std::string& name);

// Runs the entry on a started toolkit; after OK the account is in the
// configuration, which goes back to the service (SetConfig), and "stored"
// is printed through say. The modal result; -1 when no stored account has
// the nickname.
int RunAccountHostDialog(const std::string& name, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                         const char* nickname, const std::function<void(const std::string&)>& say);
