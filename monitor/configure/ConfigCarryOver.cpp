#include "monitor/configure/ConfigCarryOver.h"

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Secrets travel through the scratch document encrypted under this key and
// are read back with it; the document never leaves this function.
constexpr const char kScratchKey[] = "carry-over";

// A copy of from's value and mark onto to (items of one kind).
void CopyItem(const ConfigItem& from, ConfigItem& to) {
  TXMLDocument scratch;
  TXMLElement* root = scratch.AddElement(nullptr, "carry", nullptr, nullptr);
  if (root == nullptr) ThrowPoolExhausted();
  from.SaveToXML(root, kScratchKey);
  to.LoadFromXML(root, kScratchKey, 0);
}

void CarryAggregate(ConfigAggregate& from, ConfigAggregate& to, std::vector<std::string>& dropped);

// Records of a keyed list: each modified record of from onto the record of
// to with the same key; one that to lacks is dropped by name.
template <class T, class Key, class Name>
void CarryKeyedList(ConfigList<T>& from, ConfigList<T>& to, Key key, Name name, std::vector<std::string>& dropped) {
  for (T* record = from.GetFirst(); record != nullptr; record = from.GetNext(record)) {
    if (!record->IsModified()) continue;
    T* match = nullptr;
    for (T* other = to.GetFirst(); other != nullptr; other = to.GetNext(other)) {
      if (key(*other) == key(*record)) {
        match = other;
        to.EndIteration();
        break;
      }
    }
    if (match != nullptr) {
      CarryAggregate(*record, *match, dropped);
    } else {
      dropped.push_back(name(*record));
    }
  }
}

void CarryAggregate(ConfigAggregate& from, ConfigAggregate& to, std::vector<std::string>& dropped) {
  const int count = from.GetChildCount() < to.GetChildCount() ? from.GetChildCount() : to.GetChildCount();
  for (int i = 0; i < count; ++i) {
    ConfigItem* a = from.GetChild(i);
    ConfigItem* b = to.GetChild(i);
    if (a == nullptr || b == nullptr || !a->IsModified()) continue;
    if (auto* disks = dynamic_cast<ConfigList<BucketConfig>*>(a)) {
      CarryKeyedList(
          *disks, dynamic_cast<ConfigList<BucketConfig>&>(*b), [](BucketConfig& d) { return d.bucketID.GetValue(); },
          [](BucketConfig& d) { return std::string(static_cast<const char*>(d.GetDisplayName())); }, dropped);
    } else if (auto* jobs = dynamic_cast<ConfigList<BackupJobConfig>*>(a)) {
      CarryKeyedList(
          *jobs, dynamic_cast<ConfigList<BackupJobConfig>&>(*b),
          [](BackupJobConfig& j) { return j.backupJobID.GetValue(); },
          [](BackupJobConfig& j) { return std::string(static_cast<const char*>(j.jobName.GetValue())); }, dropped);
    } else if (auto* accounts = dynamic_cast<ConfigList<ConfigAmazonAccount>*>(a)) {
      CarryKeyedList(
          *accounts, dynamic_cast<ConfigList<ConfigAmazonAccount>&>(*b),
          [](ConfigAmazonAccount& x) { return std::string(static_cast<const char*>(x.accessKey.GetValue())); },
          [](ConfigAmazonAccount& x) { return std::string(static_cast<const char*>(x.nickname.GetValue())); },
          dropped);
    } else if (auto* record = dynamic_cast<ConfigAggregate*>(a)) {
      CarryAggregate(*record, dynamic_cast<ConfigAggregate&>(*b), dropped);
    } else {
      CopyItem(*a, *b);
    }
  }
}

}  // namespace

std::vector<std::string> CarryOverEdits(GlobalConfig& from, GlobalConfig& to) {
  std::vector<std::string> dropped;
  CarryAggregate(from, to, dropped);
  return dropped;
}
