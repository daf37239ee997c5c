// What this program tells the maker's services about itself. The update
// feed query and the login query take the platform and the build from here
// alike, so that a feed offers an installer for the system and processor
// this copy runs on.
#pragma once

#include "foundation/strings/CStr.h"

class ProductIdentity {
 public:
  ProductIdentity() = delete;

  static constexpr int kProductID = 1;
  // The product's name: the service and its monitor greet each other with
  // it, and the HTTP client's user agent begins with it.
  static constexpr const char* kProductName = "Orvane";
  // The build of this program: the update feed's versionid, compared with
  // the feed's build, and the login's versionid.
  static constexpr int kBuildNumber = 86;

  // The platform number of this build (GetPlatformId: 2 on Linux). Any
  // thread.
  static int PlatformID();

  // The processor architecture as the services name it: "x64" on x86-64,
  // "arm64" on 64-bit ARM; another machine goes by the kernel's own name
  // for it ("" when that cannot be read). Any thread.
  static CStr ArchitectureID();
  // The same for a kernel machine name ("x86_64", "aarch64", ...).
  static CStr ArchitectureIDForMachine(const char* machine);
};
