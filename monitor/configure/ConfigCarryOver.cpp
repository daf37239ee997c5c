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

// The item's element in plain text with its mark, for comparing.
std::string Plain(const ConfigItem& item) {
  TXMLDocument scratch;
  TXMLElement* root = scratch.AddElement(nullptr, "carry", nullptr, nullptr);
  if (root == nullptr) ThrowPoolExhausted();
  item.SaveToXML(root, nullptr);
  return static_cast<const char*>(scratch.WriteToString());
}

// True when item holds exactly what was sent (sent may be null: nothing
// was).
bool AlreadySent(const ConfigItem& item, const ConfigItem* sent) { return sent != nullptr && Plain(item) == Plain(*sent); }

void CarryAggregate(ConfigAggregate& from, ConfigAggregate& to, ConfigAggregate* sent, std::vector<std::string>& dropped);

template <class T, class Key>
T* FindByKey(ConfigList<T>* list, T& record, Key key) {
  if (list == nullptr) return nullptr;
  for (T* other = list->GetFirst(); other != nullptr; other = list->GetNext(other)) {
    if (key(*other) == key(record)) {
      list->EndIteration();
      return other;
    }
  }
  return nullptr;
}

// Records of a keyed list: each modified record of from onto the record of
// to with the same key; one with unsent edits that to lacks is dropped by
// name.
template <class T, class Key, class Name>
void CarryKeyedList(ConfigList<T>& from, ConfigList<T>& to, ConfigList<T>* sent, Key key, Name name,
                    std::vector<std::string>& dropped) {
  for (T* record = from.GetFirst(); record != nullptr; record = from.GetNext(record)) {
    if (!record->IsModified()) continue;
    T* sentRecord = FindByKey(sent, *record, key);
    if (T* match = FindByKey(&to, *record, key)) {
      CarryAggregate(*record, *match, sentRecord, dropped);
    } else if (!AlreadySent(*record, sentRecord)) {
      dropped.push_back(name(*record));
    }
  }
}

void CarryAggregate(ConfigAggregate& from, ConfigAggregate& to, ConfigAggregate* sent, std::vector<std::string>& dropped) {
  const int count = from.GetChildCount() < to.GetChildCount() ? from.GetChildCount() : to.GetChildCount();
  for (int i = 0; i < count; ++i) {
    ConfigItem* a = from.GetChild(i);
    ConfigItem* b = to.GetChild(i);
    ConfigItem* c = sent != nullptr ? sent->GetChild(i) : nullptr;
    if (a == nullptr || b == nullptr || !a->IsModified()) continue;
    if (auto* disks = dynamic_cast<ConfigList<BucketConfig>*>(a)) {
      CarryKeyedList(
          *disks, dynamic_cast<ConfigList<BucketConfig>&>(*b), dynamic_cast<ConfigList<BucketConfig>*>(c),
          [](BucketConfig& d) { return d.bucketID.GetValue(); },
          [](BucketConfig& d) { return std::string(static_cast<const char*>(d.GetDisplayName())); }, dropped);
    } else if (auto* jobs = dynamic_cast<ConfigList<BackupJobConfig>*>(a)) {
      CarryKeyedList(
          *jobs, dynamic_cast<ConfigList<BackupJobConfig>&>(*b), dynamic_cast<ConfigList<BackupJobConfig>*>(c),
          [](BackupJobConfig& j) { return j.backupJobID.GetValue(); },
          [](BackupJobConfig& j) { return std::string(static_cast<const char*>(j.jobName.GetValue())); }, dropped);
    } else if (auto* accounts = dynamic_cast<ConfigList<ConfigAmazonAccount>*>(a)) {
      CarryKeyedList(
          *accounts, dynamic_cast<ConfigList<ConfigAmazonAccount>&>(*b),
          dynamic_cast<ConfigList<ConfigAmazonAccount>*>(c),
          [](ConfigAmazonAccount& x) { return std::string(static_cast<const char*>(x.accessKey.GetValue())); },
          [](ConfigAmazonAccount& x) { return std::string(static_cast<const char*>(x.nickname.GetValue())); },
          dropped);
    } else if (auto* record = dynamic_cast<ConfigAggregate*>(a)) {
      CarryAggregate(*record, dynamic_cast<ConfigAggregate&>(*b), dynamic_cast<ConfigAggregate*>(c), dropped);
    } else if (!AlreadySent(*a, c)) {
      CopyItem(*a, *b);
    }
  }
}

}  // namespace

std::vector<std::string> CarryOverEdits(GlobalConfig& from, GlobalConfig& to, GlobalConfig* sent) {
  std::vector<std::string> dropped;
  CarryAggregate(from, to, sent, dropped);
  return dropped;
}
