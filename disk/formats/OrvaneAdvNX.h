// OrvaneAdvNX: a "2.0" online disk in Nimbox (online-disk type 3).
// Everything is OrvaneAdv's and OrvaneNX's; see there.
#pragma once

#include "disk/formats/OrvaneAdv.h"
#include "disk/formats/OrvaneNX.h"

class OrvaneAdvNX final : public OrvaneNX<OrvaneAdv> {};
