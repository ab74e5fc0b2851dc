# The notification-area icon, its popup menu and the PNG decoder (GTK 3, X11,
# libpng), in a library of their own so that only the tray links them.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_package(PNG REQUIRED)
add_library(orvik_platform_tray STATIC
  tray/notify_icon.cpp
  tray/png.cpp)
target_include_directories(orvik_platform_tray PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tray/include)
target_link_libraries(orvik_platform_tray PUBLIC orvik_platform PRIVATE PkgConfig::GTK3 PkgConfig::X11 PNG::PNG)
# GtkStatusIcon is deprecated but is the X11 notification-area icon.
target_compile_definitions(orvik_platform_tray PRIVATE GDK_DISABLE_DEPRECATION_WARNINGS)
