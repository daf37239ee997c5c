// The monitor's questions about the service's machine: folder listings,
// folder creation and the folder tests act with the rights of the account
// the service serves, so a service running as root shows and creates
// nothing its user could not; paths that are relative or not UTF-8 are
// refused before anything is touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/MethodCalls.h"
#include "manager/tests/support/TestAccount.h"

namespace {

using managertest::CallManager;

// Serves owner for the life of the object.
class ServedAccount {
 public:
  // The owner is static state of OrvaneManager, so it reaches the static queries as well as a
  // manager created later. The destructor sets -1 rather than the owner found before, so two of
  // these objects must not overlap.
  explicit ServedAccount(uid_t owner) { OrvaneManager::SetServiceOwner(owner); }
  ~ServedAccount() { OrvaneManager::SetServiceOwner(static_cast<uid_t>(-1)); }
};

// The names of a listing, in order.
std::set<std::string> ListingNames(DirectoryList& listing) {
  // The set sorts the names and folds equal ones, so a comparison does not depend on the order of
  // the listing and would not notice a name listed twice.
  std::set<std::string> names;
  for (DirectoryEntry* e = listing.GetFirst(); e != nullptr; e = listing.GetNext(e)) names.insert(e->path);
  return names;
}

bool Exists(const std::string& path) {
  // lstat does not follow a link, so even a dangling one counts as existing. It asks with the test
  // process's own rights, not through the manager, and so can see what a query denies.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

enum class Query { kList, kCreate, kExists, kWriteable };

// A folder only root may enter, removed with the object.
class RootOnlyFolder {
 public:
  RootOnlyFolder() {
    // mkdtemp writes the final name over the X's, so this must be a writeable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ovroot-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
    chmod(path_.c_str(), 0700);
    mkdir((path_ + "/inner").c_str(), 0700);
  }
  ~RootOnlyFolder() { testenv::RunCommand("rm -rf " + testenv::ShellQuote(path_)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LocalQueries, AsRootTheServedAccountsRightsDecide) {
  managertest::TestAccount account;
  if (!account.why().empty()) GTEST_SKIP() << account.why();
  const std::string home = account.home();
  ASSERT_EQ(mkdir((home + "/docs").c_str(), 0700), 0);
  testenv::WriteWholeFile(home + "/note.txt", "mine");
  // The test process made both entries, so they carry its owner until chown hands them over; with
  // mode 0700, docs would otherwise be closed to the account.
  ASSERT_EQ(chown((home + "/docs").c_str(), account.uid(), account.gid()), 0);
  ASSERT_EQ(chown((home + "/note.txt").c_str(), account.uid(), account.gid()), 0);
  RootOnlyFolder rootOnly;
  ASSERT_FALSE(rootOnly.path().empty());
  const std::string inRoot = "/root/ovt-made-" + std::to_string(getpid());
  // Declared after rootOnly and account, so it is destroyed before them: the owner is reset before
  // the folder and the account go away.
  ServedAccount served(account.uid());

  struct Case {
    const char* name;
    Query query;
    std::string path;
    int expected;  // kList: 0 listed, else the failure's code; others: the answer
  };
  // The rows run in this order and share the home: the listing row expects exactly docs and
  // note.txt, so it must stay ahead of the row that creates made. RootOnlyFolder makes inner, so
  // the answer false for it comes from the rights and not from absence.
  const Case kCases[] = {
      {"listing /root", Query::kList, "/root", xAccessDenied},
      {"creating in /root", Query::kCreate, inRoot, false},
      {"writing in /root", Query::kWriteable, "/root", false},
      {"listing a folder only root may enter", Query::kList, rootOnly.path(), xAccessDenied},
      {"a folder behind one only root may enter", Query::kExists, rootOnly.path() + "/inner", false},
      {"creating behind a folder only root may enter", Query::kCreate, rootOnly.path() + "/made", false},
      {"listing the account's home", Query::kList, home, 0},
      {"the account's home exists", Query::kExists, home, true},
      {"the account's home is writeable", Query::kWriteable, home, true},
      {"creating in the account's home", Query::kCreate, home + "/made", true},
      {"creating where a file is", Query::kCreate, home + "/note.txt", false},
      {"listing a folder that is not there", Query::kList, home + "/missing", xFileNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    switch (c.query) {
      case Query::kList:
        // Zero stands for success, so the listing is taken twice: without files only docs may
        // show, with them note.txt joins it.
        if (c.expected == 0) {
          std::unique_ptr<DirectoryList> folders = OrvaneManager::GetLocalDirectoryListing(c.path.c_str(), false);
          EXPECT_EQ(ListingNames(*folders), (std::set<std::string>{"docs"}));
          std::unique_ptr<DirectoryList> all = OrvaneManager::GetLocalDirectoryListing(c.path.c_str(), true);
          EXPECT_EQ(ListingNames(*all), (std::set<std::string>{"docs", "note.txt"}));
        } else {
          EXPECT_EQ(testenv::ExpectFailure([&] { OrvaneManager::GetLocalDirectoryListing(c.path.c_str(), true); })
                        .GetCode(),
                    c.expected);
        }
        break;
      case Query::kCreate: {
        // Taken before the call, because a refused creation leaves an existing entry in place:
        // note.txt is still there afterwards, so the result on disk is checked only for paths that
        // were free.
        const bool existed = Exists(c.path);
        EXPECT_EQ(OrvaneManager::CreateLocalDirectory(c.path.c_str()), c.expected != 0);
        if (!existed) {
          EXPECT_EQ(Exists(c.path), c.expected != 0);
        }
        struct stat st;
        // Root making the folder under its own identity would leave owner 0 on it; the account's
        // uid shows that the creation itself ran as the account.
        if (c.expected != 0 && stat(c.path.c_str(), &st) == 0) {
          EXPECT_EQ(st.st_uid, account.uid()) << "the folder is the account's own";
        }
        break;
      }
      case Query::kExists:
        EXPECT_EQ(OrvaneManager::DirectoryExistsUTF8(c.path.c_str()), c.expected != 0);
        break;
      case Query::kWriteable:
        EXPECT_EQ(OrvaneManager::IsDirectoryWriteableUTF8(c.path.c_str()), c.expected != 0);
        break;
    }
  }
  // Has an effect only if a wrongly allowed creation left the folder behind; otherwise it fails,
  // and the result is ignored.
  rmdir(inRoot.c_str());

  // The same over the wire, as the monitor asks.
  std::unique_ptr<OrvaneManager> manager = OrvaneManager::Create(nullptr, nullptr);
  // The served owner is still in force, so the remote methods answer for the same account. Missing
  // write rights are an answer of false, whereas the refused listing further down arrives as a
  // failure with its code.
  std::unique_ptr<managertest::Answer> writable = CallManager(
      *manager, "mgr.IsDirectoryWriteableUTF8", [](TXRMethodCall& call) { call.AddParam("path", "/root"); });
  EXPECT_FALSE((*writable)->GetParamBool("return"));
  std::unique_ptr<managertest::Answer> listed =
      CallManager(*manager, "mgr.GetLocalDirectoryListing", [&](TXRMethodCall& call) {
        call.AddParam("path", home.c_str());
        call.AddParamBool("includeFiles", true);
      });
  DirectoryList fromWire;
  (*listed)->GetParamObject("return", fromWire);
  // The table's creation row left made in the home, so it shows up beside the two original
  // entries.
  EXPECT_EQ(ListingNames(fromWire), (std::set<std::string>{"docs", "made", "note.txt"}));
  EXPECT_EQ(testenv::ExpectFailure([&] {
              CallManager(*manager, "mgr.GetLocalDirectoryListing", [](TXRMethodCall& call) {
                call.AddParam("path", "/root");
                call.AddParamBool("includeFiles", true);
              });
            }).GetCode(),
            xAccessDenied);
}

TEST(LocalQueries, RelativeOrNonUTF8PathsAreRefusedBeforeAnythingIsTouched) {
  testenv::TempDir folder;
  // A folder whose name is not UTF-8 exists, so only the refusal can say no.
  const std::string notUTF8 = folder.path() + "/bad\xff";
  ASSERT_EQ(mkdir(notUTF8.c_str(), 0755), 0);
  // Made in the working directory, so the path leads to a real folder and a refusal can only come
  // from its form. The process id keeps parallel runs apart.
  const std::string relative = "ovt-relative-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(relative.c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string path;
    int listCode;
  };
  // The bytes C0 AF carry the bits 00000 and 101111, together 2F, the code of '/'. UTF-8 demands
  // the shortest form, one byte here, so the pair must be rejected rather than decoded to a
  // separator.
  const Case kCases[] = {
      {"a relative path", relative, xInvalidPath},
      {"the current folder", ".", xInvalidPath},
      {"a path that is not UTF-8", notUTF8, xInvalidUTF8},
      {"an overlong encoding of '/'", folder.path() + "/\xc0\xaf", xInvalidUTF8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The listing throws with a code, while the two questions after it and the creation turn the
    // same refusal into false.
    EXPECT_EQ(testenv::ExpectFailure([&] { OrvaneManager::GetLocalDirectoryListing(c.path.c_str(), true); }).GetCode(),
              c.listCode);
    EXPECT_FALSE(OrvaneManager::DirectoryExistsUTF8(c.path.c_str()));
    EXPECT_FALSE(OrvaneManager::IsDirectoryWriteableUTF8(c.path.c_str()));
    // In the first three rows the parent exists, so a plain mkdir would succeed with this name and
    // only the check of the path prevents it.
    const std::string made = c.path + "/made-" + std::to_string(getpid());
    EXPECT_FALSE(OrvaneManager::CreateLocalDirectory(made.c_str()));
    EXPECT_FALSE(Exists(made));
  }
  // Here the parent is valid and the bad byte sits in the new name itself; FE never occurs in
  // UTF-8.
  const std::string madeNotUTF8 = folder.path() + "/new\xfe";
  EXPECT_FALSE(OrvaneManager::CreateLocalDirectory(madeNotUTF8.c_str()));
  EXPECT_FALSE(Exists(madeNotUTF8));
  rmdir(relative.c_str());
}

TEST(LocalQueries, AnEmptyPathListsTheRootAndTheMountedFileSystems) {
  // The empty path is a request of its own and not a relative path: it succeeds where "." fails
  // with xInvalidPath.
  std::unique_ptr<DirectoryList> listing = OrvaneManager::GetLocalDirectoryListing("", true);
  ASSERT_NE(listing->GetFirst(), nullptr);
  EXPECT_STREQ(listing->GetFirst()->path, "/");
  std::set<std::string> seen;
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) {
    SCOPED_TRACE(e->path);
    EXPECT_TRUE(e->isDirectory);
    EXPECT_EQ(e->fileSize, 0);
    EXPECT_EQ(e->path[0], '/');
    // insert answers false in second when the path is already in the set, which is how a repeated
    // entry is caught.
    EXPECT_TRUE(seen.insert(e->path).second) << "listed twice";
    struct stat st;
    EXPECT_EQ(stat(e->path, &st), 0);
  }
  // No drive letters here.
  EXPECT_EQ(OrvaneManager::GetAvailableDrives(), 0);
}

}  // namespace
