#include "config/GenericConfiguration.h"

GenericConfiguration::~GenericConfiguration() { Clear(); }

void GenericConfiguration::Clear() { entries.RemoveAll(true); }
