// The registration through which the manager's code hands the service host
// its factory. The manager lies above nothing the host could name at build
// time, so the host builds whatever factory the program registered at start
// (the tests register a scripted manager).
#pragma once

#include <memory>

#include "service/api/IOVManager.h"

// Creates a manager reporting to events and asking delegate (both outlive
// it). May throw OVException.
using OrvaneManagerFactory = std::shared_ptr<IOVManager> (*)(OrvaneManagerEvents* events,
                                                             OrvaneManagerDelegate* delegate);

// Registers the factory every later service object uses (null removes it).
// Main thread, before any service object is created.
void RegisterManagerFactory(OrvaneManagerFactory factory);

// The registered factory, or null. Any thread.
OrvaneManagerFactory GetManagerFactory();

// A new manager from the registered factory; null when none is registered
// (a service without a manager still answers its entry methods). Throws what
// the factory throws.
std::shared_ptr<IOVManager> CreateManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);
