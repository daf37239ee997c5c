// The pause a directory cache makes after a flush pass before its
// observers hear of it (DirectoryCache::kFlushSettleMilliseconds unless
// set): a test on a store that lists what it wrote at once sets it
// shorter, so that every flush does not cost it five seconds of waiting.
// Applies to every directory cache of the process from its next pass.
#pragma once

void SetDirectoryFlushSettleMilliseconds(int milliseconds);
