/*
 * Puts the monitor's icon and menu in the desktop's tray through one of two private classes behind
 * the MonitorTray interface. Create asks the session bus which form to build and gives null when
 * neither can be shown; the choice is not looked at again later. Both classes keep their own copy
 * of the actions and run them from toolkit callbacks on the GUI thread. SetIcon turns a TrayImage
 * into a theme name with TrayImageName, which one class hands to the indicator and the other makes
 * into the path of an SVG file.
 */
#include "monitor/app/MonitorTray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <wx/bmpbndl.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

namespace {

// The menu entry and its Bind must carry the same id. The two other entries use the toolkit's
// stock ids instead.
constexpr int kViewActivityMonitorId = 10001;

// The toolkit's own tray icon.
class TaskBarTray : public MonitorTray, public wxTaskBarIcon {
 public:
  TaskBarTray(const std::string& iconFolder, Actions actions)
      : iconFolder_(iconFolder), actions_(std::move(actions)) {
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { Run(actions_.viewActivityMonitor); });
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Run(actions_.viewActivityMonitor); }, kViewActivityMonitorId);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Run(actions_.configure); }, wxID_PREFERENCES);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Run(actions_.exit); }, wxID_EXIT);
  }
  // Takes the icon out of the tray while the object is still whole.
  ~TaskBarTray() override { RemoveIcon(); }

  // With the folder "/usr/share/icons" and kError the path is
  // "/usr/share/icons/hicolor/scalable/apps/orvane-tray-error.svg". The result is the toolkit's
  // own answer.
  bool SetIcon(TrayImage image, const std::string& tooltip) override {
    const std::string path = iconFolder_ + "/hicolor/scalable/apps/" + TrayImageName(image) + ".svg";
    wxBitmapBundle bundle = wxBitmapBundle::FromSVGFile(path, wxSize(22, 22));
    return wxTaskBarIcon::SetIcon(bundle, wxString::FromUTF8(tooltip));
  }
  const char* Kind() const override { return "taskbaricon"; }

 protected:
  // A click shows the menu (left and right), as the indicator does.
  wxMenu* CreatePopupMenu() override {
    // The toolkit deletes the menu once it has been shown, so each call must build a new one.
    auto* menu = new wxMenu;
    menu->Append(kViewActivityMonitorId, "&View Activity Monitor");
    menu->AppendSeparator();
    menu->Append(wxID_PREFERENCES, "Configure");
    menu->AppendSeparator();
    menu->Append(wxID_EXIT, "Exit");
    return menu;
  }

 private:
  // An action may be left unset; calling an empty std::function would throw.
  static void Run(const std::function<void()>& action) {
    if (action) action();
  }

  std::string iconFolder_;
  Actions actions_;
};

// A StatusNotifierItem with a GTK menu of its own.
class IndicatorTray : public MonitorTray {
 public:
  // The menu items keep pointers into actions_, so that member must be filled before the first
  // AddItem and must stay where it is for as long as the menu can fire.
  IndicatorTray(const std::string& iconFolder, Actions actions) : actions_(std::move(actions)) {
    indicator_ = app_indicator_new("orvane-monitor", TrayImageName(TrayImage::kConnecting),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, iconFolder.c_str());
    menu_ = gtk_menu_new();
    GtkWidget* view = AddItem("_View Activity Monitor", &actions_.viewActivityMonitor);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    AddItem("Configure", &actions_.configure);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    AddItem("Exit", &actions_.exit);
    // GTK 3 widgets start hidden; without this the menu would open empty.
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The secondary activation fires a menu item, which is why AddItem returns the widget.
    app_indicator_set_secondary_activate_target(indicator_, view);
    // Made active last, so that the desktop first sees the item with its menu complete.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }

  bool SetIcon(TrayImage image, const std::string& tooltip) override {
    // The indicator has no tooltip: the text goes in as the icon's description and as the title.
    // The library reports no outcome, hence the fixed true.
    app_indicator_set_icon_full(indicator_, TrayImageName(image), tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    return true;
  }
  const char* Kind() const override { return "indicator"; }

 private:
  GtkWidget* AddItem(const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    // The plus sign turns the lambda into the plain function pointer a GTK signal needs; the
    // action travels as the data pointer.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* run = static_cast<std::function<void()>*>(data);
                       if (*run) (*run)();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  Actions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

// A value outside the enum falls to the normal image. The names are literals, so the pointers stay
// valid.
const char* TrayImageName(TrayImage image) {
  switch (image) {
    case TrayImage::kError:
      return "orvane-tray-error";
    case TrayImage::kActive0:
      return "orvane-tray-active-0";
    case TrayImage::kActive1:
      return "orvane-tray-active-1";
    case TrayImage::kOffline:
      return "orvane-tray-offline";
    case TrayImage::kConnecting:
      return "orvane-tray-connecting";
    case TrayImage::kNormal:
    default:
      return "orvane-tray-normal";
  }
}

// Blocks the caller: the bus call may take up to 2000 ms. A missing bus, an error or a timeout
// counts as no watcher.
bool MonitorTray::IsWatcherPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool present = false;
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
  // The session connection is shared within the process; this gives back only the reference taken
  // above.
  g_object_unref(bus);
  return present;
}

// The watcher is tried first, the toolkit's icon second. The actions are moved only in the branch
// that returns, so the second form still gets them whole.
std::unique_ptr<MonitorTray> MonitorTray::Create(const std::string& iconFolder, Actions actions) {
  if (IsWatcherPresent()) return std::make_unique<IndicatorTray>(iconFolder, std::move(actions));
  if (!wxTaskBarIcon::IsAvailable()) return nullptr;
  return std::make_unique<TaskBarTray>(iconFolder, std::move(actions));
}
