// The pictures of the dialogs and lists ("cb_checked", "cb_unchecked", ...),
// compiled in from monitor/icons/iconpack as scalable icons, so that they
// stay sharp at any display scale.
//
// Thread rule: any thread. Never throws.
#pragma once

struct IconPackIcon {
  const char* name;  // "cb_checked"
  const char* svg;   // the SVG text
};

// The SVG text of name, or null.
const char* FindIconPackSvg(const char* name);
