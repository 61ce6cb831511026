/*
 * Builds Shuttler's two dialog templates in code and registers them with the window model,
 * together with the About menu string and both icon pictures. Each template is a fresh value made
 * on every call. The icon bytes come with their own sizes rather than a terminating zero.
 */
#include "shuttler/resources.h"

#include <cstddef>
#include <string>

#include "platform/ui/resources.h"

// The icons' pictures, compiled in from shuttler/icons (see CMakeLists.txt).
extern const unsigned char kShuttlerProgramIcon[];
extern const std::size_t kShuttlerProgramIconSize;
extern const unsigned char kShuttlerBrowseIcon[];
extern const std::size_t kShuttlerBrowseIconSize;

namespace {

// The main dialog carries WS_VISIBLE and WS_MINIMIZEBOX; the About box's style below leaves both
// out.
constexpr DWORD kMainDialogStyle = DS_MODALFRAME | WS_MINIMIZEBOX | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kAboutDialogStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// Each control's last four numbers are its left, top, width and height inside the 242 by 101
// frame. For example, Install spans 175 to 235 across and 80 to 94 down. Both IDC_STATIC controls
// share one id because the code never addresses them.
DialogTemplate_t MainDialog() {
  return DialogTemplate_t{
      IDD_SHUTTLER_DIALOG,
      "Quorvex Online Patch Installer",
      kMainDialogStyle,
      "MS Sans Serif",
      8,
      0,
      0,
      242,
      101,
      {
          {IDC_STATIC, ControlKind::kStatic,
           "Choose the correct Quorvex Online folder below and click \"Install\" to copy/install the executable "
           "patch. ",
           8, 7, 227, 18},
          {IDC_STATIC, ControlKind::kGroupBox, "Quorvex Online folder:", 7, 27, 228, 49},
          {IDC_FOLDER, ControlKind::kEdit, "", 11, 37, 197, 14, ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP,
           ControlRole::kStatusLine},
          // The image (icon IDI_BROWSE) is given when the dialog starts; the
          // tooltip names the button where its image cannot be seen.
          {IDC_BROWSE, ControlKind::kIconButton, "", 212, 36, 19, 16, WS_TABSTOP, ControlRole::kNone, 0, "Browse..."},
          {IDC_SEARCH, ControlKind::kButton, "Search my drives for the Quorvex Online installation", 11, 56, 220, 15,
           WS_TABSTOP},
          {IDCANCEL, ControlKind::kButton, "Cancel", 7, 80, 60, 14, WS_TABSTOP},
          {IDOK, ControlKind::kDefaultButton, "Install", 175, 80, 60, 14, WS_TABSTOP},
      }};
}

// The empty-text static with SS_ICON and IDR_MAINFRAME shows the program icon. The version text is
// a fixed literal and does not follow BuildVersion. WS_GROUP on OK starts a new control group.
DialogTemplate_t AboutDialog() {
  return DialogTemplate_t{IDD_ABOUTBOX,
                          "About Shuttler",
                          kAboutDialogStyle,
                          "MS Sans Serif",
                          8,
                          0,
                          0,
                          235,
                          55,
                          {
                              {IDC_STATIC, ControlKind::kStatic, "", 11, 17, 20, 20, SS_ICON, ControlRole::kNone,
                               IDR_MAINFRAME},
                              {IDC_STATIC, ControlKind::kStatic, "Shuttler Version 1.0", 40, 10, 119, 8},
                              {IDOK, ControlKind::kDefaultButton, "OK", 178, 7, 50, 14, WS_GROUP},
                          }};
}

}  // namespace

// Must run before any dialog is created, because the dialogs look up their templates by id.
// main.cpp calls it right after InstallRenderer and before CShuttlerApp runs.
void RegisterShuttlerResources() {
  qx::ui::RegisterDialogTemplate(MainDialog());
  qx::ui::RegisterDialogTemplate(AboutDialog());
  qx::ui::RegisterString(IDS_ABOUTBOX, "&About Shuttler...");
  // The pictures are binary PNG data, so they are copied into std::string by their explicit size,
  // which keeps any embedded zero bytes.
  qx::ui::RegisterIconImage(IDR_MAINFRAME,
                            std::string(reinterpret_cast<const char*>(kShuttlerProgramIcon), kShuttlerProgramIconSize));
  qx::ui::RegisterIconImage(IDI_BROWSE,
                            std::string(reinterpret_cast<const char*>(kShuttlerBrowseIcon), kShuttlerBrowseIconSize));
}
