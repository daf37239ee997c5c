// BoundaryFunction: the rule that cuts a file into content-defined blocks.
//
// Calling order for one file:
//   1. GetBoundaryParameters of the vault's constants for the file's
//      extension (BlockBackupConstants.h), Init with the three values, Reset.
//   2. Feed the bytes to Scan in pieces of any size; whenever it returns
//      true, Take the block and pass it on, then Scan the rest of the piece.
//   3. At the end of the file Take until it yields length 0; every non-empty
//      result is a further block.
// The cut points do not depend on how the bytes are divided into pieces.
//
// Thread rule: one object is used by one thread at a time. Nothing here
// throws.
#pragma once

#include "foundation/TamberTypes.h"

class BoundaryFunction {
 public:
  // Stores the minimum block size, the main divisor and the maximum block
  // size for the next file.
  virtual void Init(int32 minimum, int32 mainDivisor, int32 maximum) {
    minimumSize = minimum;
    this->mainDivisor = mainDivisor;
    maximumSize = maximum;
  }

  // Consumes bytes from the front of the input, advancing data and lowering
  // remaining by the number consumed. True: a block boundary was reached
  // (input may remain; Take, then Scan the rest). False: all input was
  // consumed without reaching one.
  virtual bool Scan(const unsigned char*& data, int32& remaining) = 0;

  // Hands out the current block: a pointer into the object (not a copy),
  // valid until the next Scan, Take or Reset. length 0: nothing is pending.
  virtual const unsigned char* Take(int32& length) = 0;

  // Prepares for a new file.
  virtual void Reset() = 0;

  virtual ~BoundaryFunction() = default;

  int32 GetMinimumSize() const { return minimumSize; }
  int32 GetMainDivisor() const { return mainDivisor; }
  int32 GetMaximumSize() const { return maximumSize; }

 protected:
  int32 minimumSize = 1;
  int32 mainDivisor = 1024;
  int32 maximumSize = 2048;
};
