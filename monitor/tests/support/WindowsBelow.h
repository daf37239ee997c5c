// Finding the controls of a window made in this process by their kind, as
// tests fill in a dialog whose fields carry no names.
#pragma once

#include <functional>
#include <vector>

#include <wx/window.h>

namespace monitortest {

// Every window of kind T below root, depth first in the order they were
// made (the order a dialog lays its fields out in).
template <class T>
std::vector<T*> WindowsBelow(wxWindow* root) {
  std::vector<T*> found;
  const std::function<void(wxWindow*)> walk = [&](wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
      if (auto* match = dynamic_cast<T*>(child)) found.push_back(match);
      walk(child);
    }
  };
  walk(root);
  return found;
}

}  // namespace monitortest
