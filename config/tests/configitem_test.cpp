// The configuration items: values, modified marks and element order through a
// save and a load, the exact XML shape, secrets under the configuration key
// (and kept when they cannot be read), protected texts and record lists.
#include "config/ConfigItem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/security/CProtectedData.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"

using configtest::ExpectXmllintAccepts;
using configtest::ToVector;

namespace {

enum Colour { kRed = 0, kGreen = 1, kBlue = 2 };

// A record of the list below.
class Entry : public ConfigAggregate {
 public:
  Entry() : ConfigAggregate("entry"), label("label", "none"), weight("weight", 1) { Members(); }
  Entry(const Entry& source, bool keepModified)
      : ConfigAggregate(source), label(source.label, keepModified), weight(source.weight, keepModified) {
    Members();
  }
  ConfigString label;
  ConfigInt weight;

 private:
  void Members() { SetChildren(&label, &weight, nullptr); }
};

class Inner : public ConfigAggregate {
 public:
  explicit Inner(const char* name) : ConfigAggregate(name), note("note", ""), count("count", 7) {
    SetChildren(&note, &count, nullptr);
  }
  ConfigString note;
  ConfigInt count;
};

// One item of every kind, a nested record and a list, in a settings root.
class Sample : public BaseConfigFile {
 public:
  Sample()
      : BaseConfigFile("Sample"),
        title("title", "Default title"),
        secret("secret", ""),
        token("token", ""),
        names("names"),
        oldKeys("oldKeys"),
        port("port", 2667),
        colour("colour", kGreen),
        enabled("enabled", true),
        inner("inner"),
        entries("entries") {
    SetChildren(&title, &secret, &token, &names, &oldKeys, &port, &colour, &enabled, &inner,
                &entries, nullptr);
  }
  int GetSecurityFlags() const override { return 0; }
  CStr GetSettingsPassword() const override { return CStr(); }

  ConfigString title;
  ConfigEncryptedString secret;
  ConfigProtectedString token;
  ConfigStringArray names;
  ConfigEncryptedStringArray oldKeys;
  ConfigInt port;
  ConfigEnum<Colour> colour;
  ConfigBool enabled;
  Inner inner;
  ConfigList<Entry> entries;
};

const char* const kSampleOrder[] = {"title", "secret", "token", "names", "oldKeys",
                                    "port",  "colour", "enabled", "inner", "entries"};

std::string SaveToText(const ConfigItem& item, const char* key) {
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  item.SaveToXML(root, key);
  return std::string(document.WriteToString());
}

// Loads item from the root of text; returns LoadFromXML's result.
int LoadFromText(ConfigItem& item, const std::string& text, const char* key, int flags = 0) {
  TXMLDocument document;
  EXPECT_EQ(document.Parse(text.c_str(), true), 1) << document.GetErrorString() << "\n" << text;
  return item.LoadFromXML(document.GetRoot(), key, flags);
}

TamberStringArray ItemStrings(std::initializer_list<const char*> texts) {
  TamberStringArray array(50, 25);
  for (const char* text : texts) array.Add(text);
  return array;
}

// Collects the exception reports (warnings of undecryptable secrets).
class ReportCollector : public IDebugEventReceiver {
 public:
  ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~ReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    Report report{severity, exception ? exception->GetCode() : 0,
                  exception ? std::string(exception->GetFirstFrame().function) : std::string(),
                  text ? text : ""};
    reports.push_back(report);
  }
  void OnClearException(unsigned int) override {}

  struct Report {
    int severity;
    int code;
    std::string function;
    std::string text;
  };
  std::vector<Report> reports;
};

// Python's strict decoder prints the byte count of a standard base64 text
// given as the last argument, or fails.
const std::string kBase64Length =
    "python3 -c 'import base64,sys; print(len(base64.b64decode(sys.argv[1], validate=True)))' ";

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// ---- Whole records ----------------------------------------------------------

TEST(ConfigItemRoundTrip, EveryKindKeepsValuesMarksAndOrder) {
  Sample original;
  original.configEncryptionKey.StoreValue(kKey);
  original.title.SetValue("Backups & <things>");          // modified
  original.secret.SetValue("s3cr\xc3\xa9t pass");         // modified
  original.token.StoreValue("token-value");                // not modified
  original.names.SetValue(ItemStrings({"a", "", "c d"}));       // modified
  original.oldKeys.SetValue(ItemStrings({"old1", "old2"}));     // modified
  original.port.StoreValue(8080);                          // not modified
  original.colour.SetValue(kBlue);                         // modified
  original.enabled.StoreValue(false);                      // not modified
  original.inner.count.SetValue(9);                        // modified, inside a record
  Entry* first = new Entry();
  first->label.StoreValue("first");
  Entry* second = new Entry();
  second->label.SetValue("second");
  second->weight.StoreValue(-3);
  original.entries.Append(first);
  original.entries.Append(second);

  const std::string text = SaveToText(original, kKey);
  ExpectXmllintAccepts(text);
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << "secret written in the clear";
  EXPECT_EQ(text.find("old1"), std::string::npos) << "secret list entry written in the clear";

  Sample loaded;
  EXPECT_EQ(LoadFromText(loaded, text, kKey), 10);
  EXPECT_STREQ(loaded.title.GetValue(), "Backups & <things>");
  EXPECT_STREQ(loaded.secret.GetValue(), "s3cr\xc3\xa9t pass");
  EXPECT_STREQ(loaded.token.GetValue(), "token-value");
  EXPECT_EQ(ToVector(loaded.names.GetValue()), (std::vector<std::string>{"a", "", "c d"}));
  EXPECT_EQ(ToVector(loaded.oldKeys.GetValue()), (std::vector<std::string>{"old1", "old2"}));
  EXPECT_EQ(loaded.port.GetValue(), 8080);
  EXPECT_EQ(loaded.colour.GetValue(), kBlue);
  EXPECT_FALSE(loaded.enabled.GetValue());
  EXPECT_STREQ(loaded.inner.note.GetValue(), "");
  EXPECT_EQ(loaded.inner.count.GetValue(), 9);
  ASSERT_EQ(loaded.entries.GetCount(), 2);
  EXPECT_STREQ(loaded.entries.GetAt(0)->label.GetValue(), "first");
  EXPECT_STREQ(loaded.entries.GetAt(1)->label.GetValue(), "second");
  EXPECT_EQ(loaded.entries.GetAt(1)->weight.GetValue(), -3);

  struct Mark {
    const char* name;
    bool expected;
    bool actual;
  };
  const Mark marks[] = {
      {"title", true, loaded.title.IsModified()},
      {"secret", true, loaded.secret.IsModified()},
      {"token", false, loaded.token.IsModified()},
      {"names", true, loaded.names.IsModified()},
      {"oldKeys", true, loaded.oldKeys.IsModified()},
      {"port", false, loaded.port.IsModified()},
      {"colour", true, loaded.colour.IsModified()},
      {"enabled", false, loaded.enabled.IsModified()},
      {"inner", true, loaded.inner.IsModified()},
      {"inner.note", false, loaded.inner.note.IsModified()},
      {"inner.count", true, loaded.inner.count.IsModified()},
      {"entries", true, loaded.entries.IsModified()},
      {"entries[0]", false, loaded.entries.GetAt(0)->IsModified()},
      {"entries[1]", true, loaded.entries.GetAt(1)->IsModified()},
      {"whole record", true, loaded.IsModified()},
  };
  for (const Mark& mark : marks) EXPECT_EQ(mark.actual, mark.expected) << mark.name;

  // The members' elements come in save order, and the same configuration
  // saves to the same text again (secrets are salted, so compare the
  // decrypted load of a second save instead of its bytes).
  TXMLDocument document;
  ASSERT_EQ(document.Parse(text.c_str(), true), 1);
  const TXMLElement* record = document.GetRoot()->FindChild("Sample");
  ASSERT_NE(record, nullptr);
  std::vector<std::string> order;
  auto& children = const_cast<TXMLElement*>(record)->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child))
    order.emplace_back(child->name.text);
  EXPECT_EQ(order, std::vector<std::string>(std::begin(kSampleOrder), std::end(kSampleOrder)));

  // Without the encrypted items the second save is byte for byte the first.
  const std::string again = SaveToText(loaded, nullptr);
  Sample reloaded;
  LoadFromText(reloaded, again, nullptr);
  EXPECT_EQ(SaveToText(reloaded, nullptr), again);
}

TEST(ConfigItemXml, ExactShapeOfAnUnchangedRecordAndOfOneChange) {
  Inner inner("inner");
  EXPECT_EQ(SaveToText(inner, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<inner>\n<note></note>\n"
            "<count>7</count>\n</inner>\n</document>");

  ConfigList<Entry> list("entries");
  list.AddTail(new Entry());  // no flag: the plain list operation
  EXPECT_EQ(SaveToText(list, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<entries>\n<value>\n<entry>\n"
            "<label>none</label>\n<weight>1</weight>\n</entry>\n</value>\n</entries>\n</document>");
  EXPECT_EQ(SaveToText(list, nullptr).find("modified"), std::string::npos);

  // One nested string changes: its element and every enclosing record and
  // list carry the mark, its siblings do not.
  list.GetAt(0)->label.SetValue("changed");
  EXPECT_EQ(SaveToText(list, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<entries modified=\"1\">\n"
            "<value>\n<entry modified=\"1\">\n<label modified=\"1\">changed</label>\n"
            "<weight>1</weight>\n</entry>\n</value>\n</entries>\n</document>");

  ConfigStringArray names("names");
  names.SetValue(ItemStrings({"x", "y"}));
  EXPECT_EQ(SaveToText(names, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<names modified=\"1\">\n"
            "<value>x</value>\n<value>y</value>\n</names>\n</document>");

  ConfigBool flag("flag", true);
  ConfigInt number("number", -42);
  EXPECT_EQ(SaveToText(flag, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<flag>1</flag>\n</document>");
  EXPECT_EQ(SaveToText(number, nullptr),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<number>-42</number>\n</document>");
}

// ---- Scalar rules ------------------------------------------------------------

TEST(ConfigItemSetValue, OnlyARealChangeSetsTheFlag) {
  ConfigString text("text", "abc");
  text.SetValue("abc");
  EXPECT_FALSE(text.IsModified());
  text.SetValue("abd");
  EXPECT_TRUE(text.IsModified());

  ConfigString caseOnly("text", "abc");
  caseOnly.SetValue("ABC");  // byte comparison
  EXPECT_TRUE(caseOnly.IsModified());

  ConfigInt number("n", 5);
  number.SetValue(5);
  EXPECT_FALSE(number.IsModified());
  number.SetValue(6);
  EXPECT_TRUE(number.IsModified());

  ConfigEnum<Colour> colour("c", kRed);
  colour.SetValue(kRed);
  EXPECT_FALSE(colour.IsModified());
  colour.SetValue(kBlue);
  EXPECT_TRUE(colour.IsModified());
  EXPECT_EQ(colour.GetValue(), kBlue);

  ConfigBool flag("b", false);
  flag.SetValue(false);
  EXPECT_FALSE(flag.IsModified());
  flag.SetValue(true);
  EXPECT_TRUE(flag.IsModified());

  ConfigStringArray list("l");
  list.SetValue(ItemStrings({}));
  EXPECT_FALSE(list.IsModified());
  TamberStringArray two = ItemStrings({"a", "b"});
  list.SetValue(two);
  EXPECT_TRUE(list.IsModified());
  EXPECT_EQ(two.GetCount(), 2) << "the caller keeps its array";

  struct Case {
    const char* name;
    std::initializer_list<const char*> values;
    bool modified;
  };
  const Case cases[] = {
      {"same entries", {"a", "b"}, false},
      {"one entry differs", {"a", "c"}, true},
      {"fewer entries", {"a"}, true},
      {"more entries", {"a", "b", "c"}, true},
      {"same entries, other order", {"b", "a"}, true},
  };
  for (const Case& c : cases) {
    ConfigStringArray item("l");
    item.SetValue(ItemStrings({"a", "b"}));
    ConfigStringArray fresh(item, false);
    fresh.SetValue(ItemStrings(c.values));
    EXPECT_EQ(fresh.IsModified(), c.modified) << c.name;
    EXPECT_EQ(ToVector(fresh.GetValue()), std::vector<std::string>(c.values.begin(), c.values.end())) << c.name;
  }

  // StoreValue writes without marking.
  ConfigString stored("s", "");
  stored.StoreValue("direct");
  EXPECT_FALSE(stored.IsModified());
  EXPECT_STREQ(stored.GetValue(), "direct");
}

TEST(ConfigItemCopy, KeepsTheFlagOnlyWhenAsked) {
  ConfigString text("text", "a");
  text.SetValue("b");
  ConfigStringArray list("list");
  list.SetValue(ItemStrings({"x", "y"}));
  ConfigInt number("n", 1);
  number.SetValue(2);
  ConfigBool flag("f", false);
  flag.SetValue(true);

  for (bool keep : {false, true}) {
    ConfigString textCopy(text, keep);
    ConfigStringArray listCopy(list, keep);
    ConfigInt numberCopy(number, keep);
    ConfigBool flagCopy(flag, keep);
    EXPECT_STREQ(textCopy.GetValue(), "b");
    EXPECT_EQ(ToVector(listCopy.GetValue()), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(numberCopy.GetValue(), 2);
    EXPECT_TRUE(flagCopy.GetValue());
    EXPECT_EQ(textCopy.IsModified(), keep);
    EXPECT_EQ(listCopy.IsModified(), keep);
    EXPECT_EQ(numberCopy.IsModified(), keep);
    EXPECT_EQ(flagCopy.IsModified(), keep);
    EXPECT_EQ(textCopy.GetName(), text.GetName()) << "the name is shared, not copied";
  }
}

TEST(ConfigItemLoad, ModifiedAttributeSetsAndClearsTheFlag) {
  struct Case {
    const char* name;
    const char* element;
    bool modified;
  };
  const Case cases[] = {
      {"attribute 1", "<text modified=\"1\">v</text>", true},
      {"attribute name in capitals", "<text MODIFIED=\"1\">v</text>", true},
      {"no attribute", "<text>v</text>", false},
      {"attribute 0", "<text modified=\"0\">v</text>", false},
      {"attribute 01", "<text modified=\"01\">v</text>", false},
      {"attribute true", "<text modified=\"true\">v</text>", false},
  };
  for (const Case& c : cases) {
    for (bool before : {false, true}) {
      ConfigString item("text", "old");
      if (before) item.SetValue("set");
      EXPECT_EQ(LoadFromText(item, std::string("<root>") + c.element + "</root>", nullptr), 1) << c.name;
      EXPECT_STREQ(item.GetValue(), "v") << c.name;
      EXPECT_EQ(item.IsModified(), c.modified) << c.name << " (flag before: " << before << ")";
    }
  }
}

TEST(ConfigItemLoad, MissingElementChangesNothingAndNamesIgnoreCase) {
  for (bool before : {false, true}) {
    ConfigString item("title", "old");
    if (before) item.SetValue("set");
    EXPECT_EQ(LoadFromText(item, "<root><other modified=\"1\">x</other></root>", nullptr), 0);
    EXPECT_STREQ(item.GetValue(), before ? "set" : "old");
    EXPECT_EQ(item.IsModified(), before);
  }

  ConfigInt bucketID("bucketID", 0);
  EXPECT_EQ(LoadFromText(bucketID, "<root><BUCKETID>17</BUCKETID></root>", nullptr), 1);
  EXPECT_EQ(bucketID.GetValue(), 17);

  // Only the first element of that name counts.
  ConfigString first("a", "");
  LoadFromText(first, "<root><A>one</A><a>two</a></root>", nullptr);
  EXPECT_STREQ(first.GetValue(), "one");

  Inner inner("inner");
  inner.count.SetValue(3);
  EXPECT_EQ(LoadFromText(inner, "<root><notinner/></root>", nullptr), 0);
  EXPECT_EQ(inner.count.GetValue(), 3);
  EXPECT_TRUE(inner.IsModified());
  // A record's own attribute is ignored: its flag comes from its members.
  EXPECT_EQ(LoadFromText(inner, "<root><inner modified=\"1\"><count>4</count></inner></root>", nullptr), 2);
  EXPECT_EQ(inner.count.GetValue(), 4);
  EXPECT_FALSE(inner.IsModified());
}

TEST(ConfigItemLoad, NumbersAndBooleansReadLikeStrtol) {
  struct Case {
    const char* text;
    int number;
    bool flag;
  };
  const Case cases[] = {
      {"1", 1, true},      {"01", 1, true},       {"2", 2, false},    {"0", 0, false},
      {"true", 0, false},  {"yes", 0, false},     {"", 0, false},     {"42abc", 42, false},
      {"-7", -7, false},   {" 12", 12, false},    {"+1", 1, true},    {"1.9", 1, true},
      {"2147483647", 2147483647, false},
  };
  for (const Case& c : cases) {
    const std::string xml = std::string("<root><v>") + c.text + "</v></root>";
    ConfigInt number("v", 99);
    ConfigEnum<Colour> colour("v", kBlue);
    ConfigBool flag("v", !c.flag);
    LoadFromText(number, xml, nullptr);
    LoadFromText(colour, xml, nullptr);
    LoadFromText(flag, xml, nullptr);
    EXPECT_EQ(number.GetValue(), c.number) << "'" << c.text << "'";
    EXPECT_EQ(static_cast<int>(colour.GetValue()), c.number) << "no range check: '" << c.text << "'";
    EXPECT_EQ(flag.GetValue(), c.flag) << "'" << c.text << "'";
  }
}

TEST(ConfigItemLoad, StringListReadsEveryChildWhateverItsName) {
  ConfigStringArray list("names");
  list.SetValue(ItemStrings({"stale"}));
  EXPECT_EQ(LoadFromText(list, "<root><names><value>a</value><item>b</item><x/><value>d</value></names></root>",
                         nullptr),
            1);
  EXPECT_EQ(ToVector(list.GetValue()), (std::vector<std::string>{"a", "b", "", "d"}));
  EXPECT_FALSE(list.IsModified());
  EXPECT_NE(SaveToText(list, nullptr).find("<names>\n<value>a</value>\n<value>b</value>\n<value></value>\n"
                                           "<value>d</value>\n</names>"),
            std::string::npos);
}

// ---- Secrets -----------------------------------------------------------------

TEST(ConfigEncryptedString, StoredFormsUnderAKeyAndWithout) {
  ConfigEncryptedString secret("password", "");
  secret.SetValue("hunter2");

  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "root", nullptr, nullptr);
  secret.SaveToXML(root, kKey);
  const CStr stored = root->FindChild("password")->GetText();
  ASSERT_TRUE(stored.StartsWith("ENCRYPTED:")) << stored;
  // The rest is the settings string cipher under the key.
  CStr plain;
  EXPECT_TRUE(DecryptWithPassword(static_cast<const char*>(stored) + 10, kKey, plain));
  EXPECT_STREQ(plain, "hunter2");
  // Standard base64, as an independent decoder reads it.
  const std::string rest(static_cast<const char*>(stored) + 10);
  testenv::CommandResult decoded = testenv::RunCommand(kBase64Length + testenv::ShellQuote(rest));
  ASSERT_EQ(decoded.exitCode, 0) << "not standard base64: " << rest;
  EXPECT_EQ(std::stoi(decoded.output), 8 + 32 + 7) << "salt, check and the 7 cipher bytes";

  struct Case {
    const char* name;
    const char* value;
    const char* key;
    const char* expected;  // null: "ENCRYPTED:" form
  };
  const Case cases[] = {
      {"no key", "hunter2", nullptr, "hunter2"},
      {"empty value", "", kKey, ""},
      {"empty but present key", "hunter2", "", nullptr},
      {"key", "hunter2", kKey, nullptr},
  };
  for (const Case& c : cases) {
    const CStr result = ConfigEncryptedString::EncryptSettingsString(c.value, c.key);
    if (c.expected != nullptr) {
      EXPECT_STREQ(result, c.expected) << c.name;
    } else {
      ASSERT_TRUE(result.StartsWith("ENCRYPTED:")) << c.name;
      EXPECT_STREQ(ConfigEncryptedString::GetDecryptedSettingsString(result, c.key), c.value) << c.name;
    }
  }
  ConfigEncryptedString empty("password", "");
  EXPECT_NE(SaveToText(empty, kKey).find("<password></password>"), std::string::npos);
}

TEST(ConfigEncryptedString, LoadsUnderItsKeyAndPlainTextUnchanged) {
  ReportCollector collector;
  const std::string text = "<root><password>" +
                           std::string(ConfigEncryptedString::EncryptSettingsString("hunter2", kKey)) +
                           "</password></root>";
  ConfigEncryptedString secret("password", "");
  EXPECT_EQ(LoadFromText(secret, text, kKey), 1);
  EXPECT_STREQ(secret.GetValue(), "hunter2");

  ConfigEncryptedString plain("password", "");
  LoadFromText(plain, "<root><password>typed by hand</password></root>", kKey);
  EXPECT_STREQ(plain.GetValue(), "typed by hand");
  // ... and is encrypted at the next save.
  EXPECT_NE(SaveToText(plain, kKey).find("ENCRYPTED:"), std::string::npos);
  // "encrypted:" in small letters is not the prefix.
  LoadFromText(plain, "<root><password>encrypted:abc</password></root>", kKey);
  EXPECT_STREQ(plain.GetValue(), "encrypted:abc");
  EXPECT_TRUE(collector.reports.empty());
}

TEST(ConfigEncryptedString, WrongKeyGivesEmptyValueAndAWarning) {
  ReportCollector collector;
  const CStr stored = ConfigEncryptedString::EncryptSettingsString("hunter2", kKey);
  const std::string text = "<root><password>" + std::string(stored) + "</password></root>";

  for (const char* key : {static_cast<const char*>("another key"), static_cast<const char*>(nullptr)}) {
    collector.reports.clear();
    ConfigEncryptedString secret("password", "before");
    EXPECT_EQ(LoadFromText(secret, text, key), 1);
    EXPECT_STREQ(secret.GetValue(), "") << (key ? key : "null key");
    ASSERT_EQ(collector.reports.size(), 1u);
    EXPECT_EQ(collector.reports[0].severity, 1);
    EXPECT_EQ(collector.reports[0].code, xSettingsDecryptionFailed);
    EXPECT_EQ(collector.reports[0].function, "ConfigEncryptedString::GetDecryptedSettingsString");
    EXPECT_EQ(collector.reports[0].text, "Failed to decrypt configuration setting: " + std::string(stored));
  }

  // Below debug level 3 the warning is not made.
  collector.reports.clear();
  {
    testenv::ScopedDebugLevel level(2);
    EXPECT_STREQ(ConfigEncryptedString::GetDecryptedSettingsString(stored, "another key"), "");
  }
  EXPECT_TRUE(collector.reports.empty());
}

// A secret that cannot be decrypted must not be replaced by an empty value at
// the next save: the stored text goes back out unchanged until the value is
// really changed.
TEST(ConfigEncryptedString, UndecryptableSecretSurvivesASave) {
  ReportCollector collector;
  const CStr stored = ConfigEncryptedString::EncryptSettingsString("hunter2", kKey);
  const std::string text = "<root><password>" + std::string(stored) + "</password></root>";

  ConfigEncryptedString secret("password", "");
  LoadFromText(secret, text, "wrong key");
  EXPECT_STREQ(secret.GetValue(), "");

  for (const char* key : {kKey, "wrong key", static_cast<const char*>(nullptr)}) {
    const std::string saved = SaveToText(secret, key);
    EXPECT_NE(saved.find("<password>" + std::string(stored) + "</password>"), std::string::npos) << saved;
    ConfigEncryptedString back("password", "");
    LoadFromText(back, saved, kKey);
    EXPECT_STREQ(back.GetValue(), "hunter2");
  }

  // Copies keep it.
  ConfigEncryptedString copy(secret, true);
  EXPECT_NE(SaveToText(copy, kKey).find(std::string(stored)), std::string::npos);
  {
    // Setting a value, even the empty one shown, is how the user clears it.
    ConfigEncryptedString cleared(copy, false);
    cleared.SetValue("");
    EXPECT_TRUE(cleared.IsModified());
    const std::string saved = SaveToText(cleared, kKey);
    EXPECT_NE(saved.find("<password modified=\"1\"></password>"), std::string::npos) << saved;
    ConfigEncryptedString back("password", "");
    LoadFromText(back, saved, kKey);
    EXPECT_STREQ(back.GetValue(), "");
  }

  // A new value replaces it.
  secret.SetValue("new password");
  ConfigEncryptedString back("password", "");
  LoadFromText(back, SaveToText(secret, kKey), kKey);
  EXPECT_STREQ(back.GetValue(), "new password");
  ConfigEncryptedString direct(copy, false);
  direct.StoreValue("derived");
  LoadFromText(back, SaveToText(direct, kKey), kKey);
  EXPECT_STREQ(back.GetValue(), "derived");

  // A later load that decrypts forgets the old stored text.
  ConfigEncryptedString reloaded(copy, false);
  LoadFromText(reloaded, "<root><password></password></root>", kKey);
  EXPECT_NE(SaveToText(reloaded, kKey).find("<password></password>"), std::string::npos);
}

TEST(ConfigEncryptedStringArray, EntriesRoundTripAndUnreadableOnesSurvive) {
  ReportCollector collector;
  ConfigEncryptedStringArray keys("decryptionKeys");
  keys.SetValue(ItemStrings({"first", "", "third"}));
  const std::string saved = SaveToText(keys, kKey);
  EXPECT_EQ(saved.find("first"), std::string::npos);
  EXPECT_NE(saved.find("<value></value>"), std::string::npos) << "an empty entry has no prefix";

  ConfigEncryptedStringArray loaded("decryptionKeys");
  LoadFromText(loaded, saved, kKey);
  EXPECT_EQ(ToVector(loaded.GetValue()), (std::vector<std::string>{"first", "", "third"}));
  EXPECT_TRUE(loaded.IsModified());

  // Under a wrong key every entry is empty, yet a save keeps the stored texts.
  ConfigEncryptedStringArray unreadable("decryptionKeys");
  LoadFromText(unreadable, saved, "wrong key");
  EXPECT_EQ(ToVector(unreadable.GetValue()), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(collector.reports.size(), 2u);
  ConfigEncryptedStringArray back("decryptionKeys");
  LoadFromText(back, SaveToText(ConfigEncryptedStringArray(unreadable, true), "wrong key"), kKey);
  EXPECT_EQ(ToVector(back.GetValue()), (std::vector<std::string>{"first", "", "third"}));

  // The entries as they were shown, set back, clear them.
  ConfigEncryptedStringArray cleared(unreadable, false);
  cleared.SetValue(ItemStrings({"", "", ""}));
  EXPECT_TRUE(cleared.IsModified());
  LoadFromText(back, SaveToText(cleared, kKey), kKey);
  EXPECT_EQ(ToVector(back.GetValue()), (std::vector<std::string>{"", "", ""}));
  ConfigEncryptedStringArray unchanged(cleared, false);
  unchanged.SetValue(ItemStrings({"", "", ""}));
  EXPECT_FALSE(unchanged.IsModified()) << "nothing kept any more: an equal list changes nothing";

  // New entries replace them.
  unreadable.SetValue(ItemStrings({"x"}));
  LoadFromText(back, SaveToText(unreadable, kKey), kKey);
  EXPECT_EQ(ToVector(back.GetValue()), (std::vector<std::string>{"x"}));
}

// ---- Protected texts -----------------------------------------------------------

TEST(ConfigProtectedString, PlainThroughSaveToXmlProtectedOnRequest) {
  ConfigProtectedString key("configEncryptionKey", "");
  key.StoreValue(kKey);
  EXPECT_NE(SaveToText(key, "ignored").find(std::string("<configEncryptionKey>") + kKey + "<"),
            std::string::npos);

  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "root", nullptr, nullptr);
  key.SaveToXMLProtected(root, nullptr, true, 0);
  key.SaveToXMLProtected(root, nullptr, false, 0);
  TXMLElement* plain = root->children.GetFirst();
  TXMLElement* protectedElement = root->children.GetNext(plain);
  EXPECT_STREQ(plain->GetText(), kKey);
  const std::string text = protectedElement->GetText();
  ASSERT_EQ(text.rfind("PROTECTED:", 0), 0u) << text;
  testenv::CommandResult decoded = testenv::RunCommand(kBase64Length + testenv::ShellQuote(text.substr(10)));
  ASSERT_EQ(decoded.exitCode, 0) << "not standard base64: " << text;
  EXPECT_GT(std::stoi(decoded.output), 29) << "version, nonce, tag and the sealed bytes";
  EXPECT_EQ(text.find(kKey), std::string::npos);

  // The protected form loads back to the value.
  ConfigProtectedString loaded("configEncryptionKey", "");
  LoadFromText(loaded, "<root><configEncryptionKey>" + text + "</configEncryptionKey></root>", nullptr);
  EXPECT_STREQ(loaded.GetValue(), kKey);

  // An empty value protects to the bare prefix.
  EXPECT_STREQ(ConfigProtectedString::GetProtectedSettingsString("configEncryptionKey", "", 0), "PROTECTED:");
}

TEST(ConfigProtectedString, DamagedTextThrowsAndKeepsTheValue) {
  const CStr good = ConfigProtectedString::GetProtectedSettingsString("configEncryptionKey", "abc", 0);
  std::string damaged(good);
  damaged[14] = damaged[14] == 'A' ? 'B' : 'A';

  ConfigProtectedString key("configEncryptionKey", "kept");
  try {
    LoadFromText(key, "<root><configEncryptionKey>" + damaged + "</configEncryptionKey></root>", nullptr);
    FAIL() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xSettingsDecryptionFailed);
    bool located = false;
    for (const OVStackFrame* frame = &e.GetFirstFrame(); frame != nullptr; frame = frame->next)
      located = located || frame->function.Equals("ConfigProtectedString::LoadFromXML");
    EXPECT_TRUE(located) << "location ConfigProtectedString::LoadFromXML not added";
  }
  EXPECT_STREQ(key.GetValue(), "kept");
}

// ---- Lists -------------------------------------------------------------------

TEST(ConfigList, LoadReplacesRecordsInOrder) {
  ConfigList<Entry> list("entries");
  list.Append(new Entry());
  const std::string text =
      "<root><entries><value><entry><label>one</label></entry></value>"
      "<other><entry><label>two</label><weight>2</weight></entry></other>"
      "<value><nothing/></value></entries></root>";
  EXPECT_NE(LoadFromText(list, text, nullptr), 0);
  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_STREQ(list.GetAt(0)->label.GetValue(), "one");
  EXPECT_STREQ(list.GetAt(1)->label.GetValue(), "two");
  EXPECT_EQ(list.GetAt(1)->weight.GetValue(), 2);
  EXPECT_STREQ(list.GetAt(2)->label.GetValue(), "none") << "a child without the record keeps defaults";
  EXPECT_FALSE(list.IsModified()) << "the list element's attribute decides, not the appends";
  EXPECT_EQ(list.GetAt(3), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);

  EXPECT_EQ(LoadFromText(list, "<root><other/></root>", nullptr), 0);
  EXPECT_EQ(list.GetCount(), 3) << "an absent element leaves the list";

  LoadFromText(list, "<root><entries modified=\"1\"></entries></root>", nullptr);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_TRUE(list.IsModified());
}

TEST(ConfigList, OperationsThatMarkTheList) {
  ConfigList<Entry> list("entries");
  list.RemoveAll(true);
  EXPECT_FALSE(list.IsModified()) << "emptying an empty list";

  Entry* a = new Entry();
  list.Append(a);
  EXPECT_TRUE(list.IsModified());

  ConfigList<Entry> copy(list, false);
  EXPECT_FALSE(copy.IsModified());
  EXPECT_EQ(copy.GetCount(), 1);
  EXPECT_NE(copy.GetAt(0), a) << "records are copied, not shared";
  ConfigList<Entry> kept(list, true);
  EXPECT_TRUE(kept.IsModified());

  // RemoveHead moves records without marking.
  Entry* moved = copy.RemoveHead();
  EXPECT_FALSE(copy.IsModified());
  EXPECT_EQ(copy.GetCount(), 0);
  delete moved;

  // A modified record marks the list.
  ConfigList<Entry> records(list, false);
  records.GetAt(0)->weight.SetValue(5);
  EXPECT_TRUE(records.IsModified());

  ConfigList<Entry> removing(list, false);
  Entry* record = removing.GetAt(0);
  removing.Remove(record);
  EXPECT_TRUE(removing.IsModified());
  EXPECT_EQ(removing.GetCount(), 0);
  delete record;

  ConfigList<Entry> clearing(list, false);
  clearing.RemoveAll(true);
  EXPECT_TRUE(clearing.IsModified());
  EXPECT_EQ(clearing.GetCount(), 0);
}

TEST(BaseConfigFile, CopyTakesTheKeyWithoutItsFlag) {
  Sample original;
  original.configEncryptionKey.SetValue(kKey);
  ASSERT_TRUE(original.configEncryptionKey.IsModified());
  class Copied : public BaseConfigFile {
   public:
    explicit Copied(const BaseConfigFile& source) : BaseConfigFile(source) {}
    int GetSecurityFlags() const override { return 4; }
    CStr GetSettingsPassword() const override { return CStr("pw"); }
  } copied(original);
  EXPECT_STREQ(copied.configEncryptionKey.GetValue(), kKey);
  EXPECT_FALSE(copied.configEncryptionKey.IsModified());
  EXPECT_STREQ(copied.GetName(), "Sample");
  EXPECT_EQ(copied.GetChildCount(), 0);
  // The key is not a saved member of the record.
  EXPECT_EQ(SaveToText(original, nullptr).find("configEncryptionKey"), std::string::npos);
}

}  // namespace
