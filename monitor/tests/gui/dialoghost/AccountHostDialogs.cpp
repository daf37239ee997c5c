/*
 * Runs the account dialog modally on a record found by nickname, or on none to add one, and passes
 * the whole configuration to the service only after OK.
 */
#include "monitor/tests/gui/dialoghost/AccountHostDialogs.h"

#include <wx/dialog.h>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "monitor/dialogs/AmazonAccountDialog.h"
#include "monitor/dialogs/ProxyCredentialManager.h"
#include "net/TamberWebServices.h"
#include "service/proxy/OVManagerProxy.h"

bool IsAccountHostDialog(const std::string& name) { return name == "amazonaccount"; }

int RunAccountHostDialog(const std::string&, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                         const char* nickname, const std::function<void(const std::string&)>& say) {
  ConfigAmazonAccount* record = nullptr;
  if (nickname != nullptr) {
    auto& accounts = config->amazonAccounts;
    for (ConfigAmazonAccount* a = accounts.GetFirst(); a != nullptr; a = accounts.GetNext(a)) {
      if (a->nickname.GetValue() == nickname) {
        record = a;
        accounts.EndIteration();
        break;
      }
    }
    // Stops here because a null record further down means a new account, so a mistyped nickname
    // would otherwise open the dialog for adding.
    if (record == nullptr) {
      say("no account " + std::string(nickname));
      return -1;
    }
  }
  ProxyCredentialManager credentials(manager);
  auto* dialog = new AddModifyAmazonAccountDialog(nullptr, record, &credentials, &config->proxyServer);
  const int result = dialog->ShowModal();
  say("result " + std::to_string(result));
  if (result == wxID_OK) {
    // A record found above is already in the list, so only a new one is appended.
    if (record == nullptr) config->amazonAccounts.Append(dialog->GetAccount());
    // Gives the configuration away; the caller must not use config after an OK.
    manager.SetConfig(std::move(config));
    say("stored");
  }
  dialog->Destroy();
  return result;
}
