# Third-party dependencies, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# X11: headers only for the programs (libX11 is loaded at run time); the
# desktop's tests link it to make windows of their own.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# GTK 3: only the graphical renderer's module (platform/ui/gtk) links it, and
# it is built only where the development files are installed (with XTest's,
# through which its tests click).
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0 xtst)
# WebKitGTK: only the GTK renderer's web view module (qxwebview.so) links it,
# built where its development files are installed.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(QX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
