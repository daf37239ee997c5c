#include "sync/SyncSearchData.h"

#include "sync/SyncDirectorySearch.h"
