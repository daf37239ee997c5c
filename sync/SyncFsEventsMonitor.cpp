/*
 * Gives the change monitors their common construction, which names the thread.
 */
#include "sync/SyncFsEventsMonitor.h"

SyncFsEventsMonitor::SyncFsEventsMonitor() : AsyncThread("SyncFsEventsMonitor") {}

SyncFsEventsMonitor::~SyncFsEventsMonitor() = default;
