// OrvaneAdvS3: a "2.0" online disk in Amazon S3 (online-disk type 2).
// Everything is OrvaneAdv's and OrvaneS3's; see there.
#pragma once

#include "disk/formats/OrvaneAdv.h"
#include "disk/formats/OrvaneS3.h"

class OrvaneAdvS3 final : public OrvaneS3<OrvaneAdv> {};
