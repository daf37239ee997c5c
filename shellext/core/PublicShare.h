// PublicShare: the share command's rules and address. A selection is
// offered "Share with Orvane…" only when every item is a plain local file
// the server can publish: an absolute local path that is valid UTF-8 and
// holds no line break (the server splits the list at line breaks, so such a
// name would publish files not selected), a regular file by lstat (folders,
// links, devices, sockets and FIFOs refused), not on a network or the
// program's own mount, with public sharing allowed by the service.
//
// The address hands the newline-joined paths to the local server's
// "/~publish" request as Base64 with "+" written %2B, since the server reads
// a '+' of a query value as a blank.
//
// Thread rule: any thread. Nothing throws but allocation failures.
#pragma once

#include <string>
#include <vector>

#include "shellext/core/MountRules.h"
#include "shellext/core/ServiceSwitches.h"

class PublicShare {
 public:
  // The menu item's text and tip.
  static constexpr const char* kMenuLabel = "Share with Orvane…";
  static constexpr const char* kMenuTip = "Enables public sharing for selected file.";
  // The local server's fixed port: the extension does not read the
  // configured one.
  static constexpr int kPublishPort = 2667;

  PublicShare(const ServiceSwitches& switches, const MountRules& mounts);

  // True when the item is offered for this selection (see above); an empty
  // selection is refused.
  bool AcceptsSelection(const std::vector<std::string>& paths) const;

  // True when one path passes every per-file test (sharing itself aside),
  // judged against the mount table's text.
  static bool AcceptsFile(const std::string& path, const std::string& mountTable);

  // "http://127.0.0.1:2667/~publish?paths=" and the encoded list.
  static std::string PublishAddress(const std::vector<std::string>& paths);

 private:
  const ServiceSwitches& switches;
  const MountRules& mounts;
};
