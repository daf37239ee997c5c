#include "sync/SyncDirectorySearch.h"
