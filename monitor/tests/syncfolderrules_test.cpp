// The sync folder checks apart from the windows: the remote name that
// follows the local folder, the order of the checks and each refusal,
// links resolved when local folders are compared, network file systems
// refused, the missing folder created only after everything passed, and
// the panel's rows from the configured folders and the "/sync" listing.
#include "monitor/dialogs/SyncFolderRules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Exercises the sync folder rules without windows, partly on real folders and links in a temporary
// directory and partly on made-up mount tables and configurations. This helper builds the
// configured folders that the conflict checks and the panel rows are compared against. The main
// check, CheckSyncFolder, gets its questions and side effects as callbacks, so a test can answer
// them, see whether they were reached and keep the disk unchanged. Path resolving, mount lookup
// and row building are also tested directly.
std::unique_ptr<BackupDirectoryConfig> Folder(const char* basePath, const char* local) {
  auto folder = std::make_unique<BackupDirectoryConfig>();
  folder->basePath.SetValue(CStr(basePath));
  folder->directoryName.SetValue(CStr(local));
  return folder;
}

// What follows the last '/' becomes the name, so /home/me/Photos gives Photos. A backslash is an
// ordinary character here, which is why /srv/a\b gives the whole a\b.
TEST(SyncFolderRulesTest, RemoteNameFollowsTheLastPart) {
  struct Case {
    const char* local;
    const char* name;
  };
  // Drive letters mean nothing on this system: "C:" is a plain relative
  // name without a '/'.
  const Case kCases[] = {
      {"/home/me/Photos", "Photos"}, {"/home/me/Photos/", ""}, {"/", ""},         {"C:", ""},
      {"C:\\", ""},                  {"/srv/a\\b", "a\\b"},   {"relative", ""},  {"/home/me/Zoë", "Zoë"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RemoteNameFollowingLocalFolder(c.local), c.name) << c.local;
}

TEST(SyncFolderRulesTest, ResolvingKeepsTheMissingPartAndFollowsLinks) {
  testenv::TempDir dir;
  char real[PATH_MAX];
  // The temporary directory may itself be reached through a link. Resolving it first keeps the
  // expected paths equal to what ResolveLocalFolder returns.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string base = real;
  ASSERT_EQ(mkdir((base + "/a").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "/a").c_str(), (base + "/link").c_str()), 0);
  EXPECT_EQ(ResolveLocalFolder(base + "/link"), base + "/a");
  // The link becomes base/a, while new/deeper does not exist and is kept as written, without its
  // final '/'. A folder still to be created can thus be compared with the synced ones.
  EXPECT_EQ(ResolveLocalFolder(base + "/link/new/deeper/"), base + "/a/new/deeper");
  // Repeated and trailing slashes collapse, so different spellings of one folder compare equal.
  EXPECT_EQ(ResolveLocalFolder(base + "//a///"), base + "/a");
  EXPECT_EQ(ResolveLocalFolder("/"), "/");
  EXPECT_EQ(ResolveLocalFolder(""), "");
}

// Every refusal and its place in the order, over real folders: the checks
// stop at the first refusal, and nothing is created unless all passed.
TEST(SyncFolderRulesTest, ChecksInTheirOrder) {
  testenv::TempDir dir;
  char real[PATH_MAX];
  // Refusal messages quote full paths, so the base must already be free of links for the texts to
  // match.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string base = real;
  for (const char* sub : {"/Photos", "/Photos/2010", "/Music", "/Docs"}) ASSERT_EQ(mkdir((base + sub).c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "/Photos").c_str(), (base + "/PhotoLink").c_str()), 0);

  // Two synced folders; the one being edited; one listed without a local
  // folder.
  auto photos = Folder("/sync/Photos/", (base + "/Photos").c_str());
  auto music = Folder("/Media/Music/", (base + "/Music").c_str());
  auto edited = Folder("/sync/Docs/", (base + "/Docs").c_str());
  auto remoteOnly = Folder("/sync/Elsewhere/", "");
  // The order matters when several rows conflict: the folder holding both Photos and Music is
  // reported as conflicting with Photos, the first. No row here claims /Docs, so the cases about
  // remote names use it to get past the local checks. The pointers are borrowed from the
  // unique_ptrs above, which must outlive the list.
  const std::vector<const BackupDirectoryConfig*> others = {photos.get(), remoteOnly.get(), music.get()};

  const SyncFolderRefusal kAlready{"", "Already syncing"};
  // One input pair with the answers the callbacks give and the outcome expected. network and
  // answerCreate are answers; asked tells whether the create question should have come up at all.
  struct Case {
    const char* what;
    std::string name;
    std::string local;
    bool network;
    bool answerCreate;
    std::string message;  // "" accepted
    std::string caption;
    std::string remote;
    bool asked;
  };
  // Two levels are missing. The create callback only records its argument, so the folder is still
  // missing for each case that uses it.
  const std::string missing = base + "/New/Inner";
  // Some rows break two rules at once, and the expected text shows which check runs first. The
  // relative folders come with the name Photos, which is already synced, yet the path refusal is
  // expected and no question. The network row expects the question first and the refusal after it.
  // A plain name is placed below /sync, so Photos2 becomes /sync/Photos2, while one starting with
  // '/' such as /Media/Video is used as it is.
  const Case kCases[] = {
      {"nothing entered: the name first", "", "", false, true, "Please enter a remote sync name.",
       "Remote Sync Name Needed", "", false},
      {"no local folder", "Docs", "", false, true, "Please enter a local sync folder.", "Local Sync Folder Needed",
       "", false},
      {"missing folder, question cancelled", "New", missing, false, false, "", "", "", true},
      {"network drive after the question", "New", missing, true, true,
       "Please choose a local folder to synchronize. Network drives are not supported.", "Local Sync Folder Needed",
       "", true},
      {"the same local folder", "Other", base + "/Photos", false, true,
       "You are already syncing \"" + base + "/Photos\"", "Already syncing", "", false},
      {"the same folder with a trailing '/'", "Other", base + "/Photos/", false, true,
       "You are already syncing \"" + base + "/Photos/\"", "Already syncing", "", false},
      {"the same folder through a link", "Other", base + "/PhotoLink", false, true,
       "You are already syncing \"" + base + "/PhotoLink\"", "Already syncing", "", false},
      {"inside a synced folder", "Other", base + "/Photos/2010", false, true,
       "This folder on your local system conflicts with \"" + base + "/Photos\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"inside one through a link, missing yet", "Other", base + "/PhotoLink/2011", false, true,
       "This folder on your local system conflicts with \"" + base + "/Photos\" which you are already syncing.",
       "Cannot nest sync folders", "", true},
      {"holding a synced folder", "Other", base, false, true,
       "This folder on your local system conflicts with \"" + base + "/Photos\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"the root holds every folder", "Other", "/", false, true,
       "This folder on your local system conflicts with \"" + base + "/Photos\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"another letter case is another folder", "photos2", base + "/photos", false, true, "", "",
       "/sync/photos2", true},
      {"a name with '/'", "a/b", base + "/Docs", false, true, "You cannot nest folders inside the sync folder.",
       "Cannot nest in sync folder", "", false},
      {"the same remote folder", "Photos", base + "/Docs", false, true, "You are already syncing \"/sync/Photos\"",
       "Already syncing", "", false},
      {"a remote path under a synced one", "/Media/Music/Live", base + "/Docs", false, true,
       "This folder on your online disk conflicts with \"/Media/Music\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"a remote path above a synced one", "/Media", base + "/Docs", false, true,
       "This folder on your online disk conflicts with \"/Media/Music\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"the disk's root", "/", base + "/Docs", false, true,
       "This folder on your online disk conflicts with \"/sync/Photos\" which you are already syncing.",
       "Cannot nest sync folders", "", false},
      {"names merely beginning alike", "Photos2", base + "/Docs", false, true, "", "", "/sync/Photos2", false},
      {"a remote folder listed without a local folder", "Elsewhere", base + "/Docs", false, true, "", "",
       "/sync/Elsewhere", false},
      {"a remote path stays as given", "/Media/Video", base + "/Docs", false, true, "", "", "/Media/Video", false},
      {"the missing folder is made last", "New", missing, false, true, "", "", "/sync/New", true},
      // Relative folders would land below the program's working folder:
      // refused before the question, nothing made.
      {"a relative folder", "Photos", "docs/Photos", false, true, "docs/Photos: Path must be absolute and begin with /",
       "Path Validation Error", "", false},
      {"a folder relative to the current one", "Photos", "./Photos", false, true,
       "./Photos: Path must be absolute and begin with /", "Path Validation Error", "", false},
      {"a folder in the home's short form", "Photos", "~/Photos", false, true,
       "~/Photos: Path must be absolute and begin with /", "Path Validation Error", "", false},
  };
  // The callbacks and their records are made anew for each case, so no answer carries over from
  // the one before.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    bool asked = false;
    std::vector<std::string> created;
    SyncFolderCheckSteps steps;
    // Looks at the real disk, and stat follows links. PhotoLink therefore counts as an existing
    // folder and raises no question, while PhotoLink/2011 is missing and does.
    steps.isDirectory = [](const std::string& path) {
      struct stat info;
      return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    // The question quotes the folder as it was entered, not its resolved form.
    steps.askToCreate = [&](const std::string& message, const std::string& caption) {
      asked = true;
      EXPECT_EQ(message, "The folder \"" + c.local + "\" does not exist.\n\nWould you like to create it?");
      EXPECT_EQ(caption, "Missing Local Sync Folder");
      return c.answerCreate;
    };
    // Ignores the path, so the case alone decides. It shows in the result only if the check gets
    // as far as asking.
    steps.isOnNetworkDrive = [&](const std::string&) { return c.network; };
    // Records the request and reports success without making anything, which lets the count below
    // show whether creation was reached.
    steps.createDirectory = [&](const std::string& path) {
      created.push_back(path);
      return true;
    };
    const SyncFolderCheck check = CheckSyncFolder(c.name, c.local, others, steps);
    EXPECT_EQ(asked, c.asked);
    // Cancelling the question is neither acceptance nor refusal: that case has no message, yet
    // accepted must be false. The other cases answer yes, so for them the message alone decides.
    EXPECT_EQ(check.accepted, c.message.empty() && c.answerCreate);
    if (!c.message.empty()) {
      // An ASSERT, because the next lines read the optional's value; a missing refusal ends the
      // test here.
      ASSERT_TRUE(check.refusal.has_value());
      EXPECT_EQ(check.refusal->message, c.message);
      EXPECT_EQ(check.refusal->caption, c.caption);
    } else {
      EXPECT_FALSE(check.refusal.has_value()) << (check.refusal ? check.refusal->message : "");
    }
    if (check.accepted) {
      EXPECT_EQ(check.remote, c.remote);
    }
    // Created only when accepted, and only the missing folder.
    EXPECT_EQ(created.size(), check.accepted && c.asked ? 1u : 0u);
  }

  // Editing compares the rows after the edited one too: the edited folder
  // itself is no conflict, a later row is.
  auto later = Folder("/sync/Later/", (base + "/Later").c_str());
  // The edited Docs row is left out by the caller, as the conflict functions compare with whatever
  // rows they are given.
  const std::vector<const BackupDirectoryConfig*> around = {photos.get(), later.get()};
  // Photos and Later lie beside Docs, neither above nor below it, so there is no conflict.
  EXPECT_FALSE(FindLocalConflict(base + "/Docs", around).has_value());
  // The row is stored as /sync/Later/ and still matches /sync/Later, so the final '/' makes no
  // difference.
  ASSERT_TRUE(FindRemoteConflict("/sync/Later", around).has_value());

  // A failure of the create step is its own refusal.
  SyncFolderCheckSteps failing;
  // The answers clear the way to the last step: the folder is missing, the user agrees, the drive
  // is local and no other rows exist. Only createDirectory is left to refuse.
  failing.isDirectory = [](const std::string&) { return false; };
  failing.askToCreate = [](const std::string&, const std::string&) { return true; };
  failing.isOnNetworkDrive = [](const std::string&) { return false; };
  failing.createDirectory = [](const std::string&) { return false; };
  const SyncFolderCheck check = CheckSyncFolder("X", "/proc/x", {}, failing);
  ASSERT_TRUE(check.refusal.has_value());
  EXPECT_EQ(check.refusal->message, "Could not create \"/proc/x\".\n\nPlease choose a different local sync folder.");
  EXPECT_EQ(check.refusal->caption, "Create Local Sync Folder");
}

// Fills in just the mount point and the file system type, the two values these tests vary.
port::MountInfoEntry Mount(const char* point, const char* type) {
  port::MountInfoEntry entry;
  entry.mountPoint = point;
  entry.fsType = type;
  return entry;
}

TEST(SyncFolderRulesTest, NetworkDrivesAreRefused) {
  // The list keeps mount order, later entries lying over earlier ones. It holds a local disk
  // mounted inside a network share and one mount point used twice.
  const std::vector<port::MountInfoEntry> mounts = {
      Mount("/", "ext4"),           Mount("/mnt/nas", "nfs4"),     Mount("/mnt/nas/local", "ext4"),
      Mount("/media/share", "cifs"), Mount("/media/share", "ext4"), Mount("/home/me/remote", "fuse.sshfs"),
      Mount("/mnt/disk", "fuse.orvane"),
  };
  // Both / and /mnt/nas hold this path, and the deeper mount point decides.
  EXPECT_EQ(FileSystemTypeHolding("/mnt/nas/a", mounts), "nfs4");
  // Three mounts hold this path; /mnt/nas/local is the deepest, so the share around it does not
  // count.
  EXPECT_EQ(FileSystemTypeHolding("/mnt/nas/local/a", mounts), "ext4");
  // Mount points match by whole path parts. /mnt/nasty merely begins with the same letters as
  // /mnt/nas, so it belongs to / and its ext4.
  EXPECT_EQ(FileSystemTypeHolding("/mnt/nasty", mounts), "ext4");
  // The later mount on the same place hides the earlier one.
  EXPECT_EQ(FileSystemTypeHolding("/media/share/x", mounts), "ext4");

  // This drive's mount point is absent from the mounts list, where its path falls under / with
  // ext4. Refusals below it can thus come only from the configuration.
  GlobalConfig config;
  auto* disk = new BucketConfig();
  disk->networkDrive.SetMountPoint(2, "/home/me/Orvane Disk");
  config.AddBucket(disk);

  struct Case {
    const char* local;
    bool refused;
  };
  // A mount point itself is refused like the folders below it. //server/share is refused for its
  // form, since the mount list would place it on ext4. Orvane Disk2 only shares its beginning with
  // the configured drive and is accepted, and so is a folder on fuse.orvane, a type not counted as
  // a network one.
  const Case kCases[] = {
      {"/mnt/nas/photos", true},         {"/mnt/nas", true},       {"/mnt/nas/local/photos", false},
      {"/home/me/remote/x", true},       {"//server/share", true}, {"/home/me/Orvane Disk/sub", true},
      {"/home/me/Orvane Disk", true},    {"/home/me/Orvane Disk2", false}, {"/home/me/Photos", false},
      {"/mnt/disk/x", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsOnNetworkDrive(c.local, &config, mounts), c.refused) << c.local;
  // With no configuration the mounts decide alone, and the path refused above is accepted as part
  // of /.
  EXPECT_FALSE(IsOnNetworkDrive("/home/me/Orvane Disk/sub", nullptr, mounts));

  // A fuse type is judged by its full name: fuse.sshfs counts as a network type, while fuse.orvane
  // below does not.
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "afs", "ceph", "glusterfs", "davfs", "fuse.sshfs",
                           "fuse.gvfsd-fuse", "fuse.rclone"}) {
    EXPECT_TRUE(IsNetworkFileSystemType(type)) << type;
  }
  // The comparison respects letter case, so NFS is not taken for nfs.
  for (const char* type : {"ext4", "btrfs", "tmpfs", "fuse.orvane", "NFS", ""}) {
    EXPECT_FALSE(IsNetworkFileSystemType(type)) << type;
  }
}

// A folder inside a mount reached through a link: the mount of the folder
// the link leads to decides, over this process's real mounts.
TEST(SyncFolderRulesTest, TheMountOfTheResolvedFolderDecides) {
  testenv::TempDir dir;
  // The link lies in the temporary directory but leads to /, so the folder as written and the
  // folder it reaches differ.
  const std::string link = dir.file("to-root");
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  std::vector<port::MountInfoEntry> mounts = {Mount("/", "nfs")};
  EXPECT_TRUE(IsOnNetworkDrive(link + "/x", nullptr, mounts));
  // From here on the machine's own mounts are used in place of the made-up one.
  mounts = port::ReadMountInfo();
  // The file system under the temporary directory differs between machines, so no fixed answer can
  // be expected. The result is compared with the same steps done one by one: resolve the folder,
  // find its mount's type, classify that type.
  EXPECT_EQ(IsOnNetworkDrive(dir.path(), nullptr, mounts),
            IsNetworkFileSystemType(FileSystemTypeHolding(ResolveLocalFolder(dir.path()), mounts)));
}

// The panel's rows: configured folders first (matched whatever their
// separators), then the listing's other folders; files left out.
TEST(SyncFolderRulesTest, PanelRowsFromTheConfiguredFoldersAndTheListing) {
  ConfigList<BackupDirectoryConfig> configured("syncConfig");
  // release gives up the unique_ptr's ownership, so nothing in this test deletes the folder
  // afterwards. The backslashes must still match /sync/Photos from the listing.
  configured.Append(Folder("\\sync\\Photos\\", "/home/me/Photos").release());
  // The doubled slashes must match /sync/Music in the same way, or Music would appear twice.
  configured.Append(Folder("/sync//Music//", "/home/me/Music").release());
  // Lies outside /sync, so the listing cannot contain it; its row comes from the configuration
  // alone.
  configured.Append(Folder("/Media/Video/", "/home/me/Video").release());
  configured.Append(Folder("/sync/Unchecked/", "").release());
  // The first folder keeps its row even with an includeType of 0, as the expected list shows.
  configured.GetFirst()->includeType.SetValue(0);
  // Ends the walk that GetFirst began, before SyncFolderRows goes through the same list.
  configured.EndIteration();

  DirectoryList listing;
  // Of these five entries two become new rows, Docs and Zeta. Photos and Music are already
  // configured and readme.txt is a file, so four configured rows and two listed ones make six.
  listing.AddEntry("/sync/Docs", true, 0, 0, 0);
  listing.AddEntry("/sync/Photos", true, 0, 0, 0);
  listing.AddEntry("/sync/readme.txt", false, 10, 0, 0);
  listing.AddEntry("/sync/Music", true, 0, 0, 0);
  listing.AddEntry("/sync/Zeta", true, 0, 0, 0);

  const auto rows = SyncFolderRows(configured, &listing);
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    // Joins both paths with '|', so one string comparison covers the pair and the row's position.
    seen.push_back(std::string(row->basePath.GetValue()) + "|" + static_cast<const char*>(row->directoryName.GetValue()));
    // The configured folders are copied without their change marks.
    if (seen.size() <= 4) {
      // seen already includes the current row, so sizes 1 to 4 stand for the four configured
      // folders.
      EXPECT_FALSE(row->IsModified()) << seen.back();
    }
  }
  // Configured paths keep the spelling they were stored with, although they were matched
  // regardless of separators. Folders from the listing gain a final '/', so /sync/Docs becomes
  // /sync/Docs/, and they have no local folder yet.
  const std::vector<std::string> expected = {"\\sync\\Photos\\|/home/me/Photos", "/sync//Music//|/home/me/Music",
                                             "/Media/Video/|/home/me/Video",     "/sync/Unchecked/|",
                                             "/sync/Docs|",                      "/sync/Zeta|"};
  EXPECT_EQ(seen, expected);

  // Without a listing (it failed) the configured folders are still there.
  EXPECT_EQ(SyncFolderRows(configured, nullptr).size(), 4u);
}

}  // namespace
