# Screen capture: X11 (xcb, RandR, MIT-SHM), Wayland (wlr screencopy over
# shared memory, positions from xdg-output), the screenshot portal over GDBus,
# and JPEG encoding with libturbojpeg. Included from platform/CMakeLists.txt.

pkg_check_modules(TLW_CAPTURE REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-shm wayland-client libturbojpeg gio-2.0 gdk-pixbuf-2.0)
pkg_check_modules(TLW_WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(TLW_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_program(TLW_WAYLAND_SCANNER wayland-scanner REQUIRED)

# Client code for the protocols, generated at build time. The wlr protocol is
# kept here (no Debian package ships it); xdg-output comes with
# wayland-protocols.
set(tlw_capture_gen ${CMAKE_CURRENT_BINARY_DIR}/protocols)
file(MAKE_DIRECTORY ${tlw_capture_gen})
set(tlw_capture_protocols
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols/wlr-screencopy-unstable-v1.xml
  ${TLW_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
set(tlw_capture_protocol_sources)
foreach(xml ${tlw_capture_protocols})
  get_filename_component(name ${xml} NAME_WE)
  set(header ${tlw_capture_gen}/${name}-client-protocol.h)
  set(code ${tlw_capture_gen}/${name}-protocol.c)
  add_custom_command(
    OUTPUT ${header} ${code}
    COMMAND ${TLW_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${TLW_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml}
    COMMENT "Generating Wayland client code for ${name}"
    VERBATIM)
  list(APPEND tlw_capture_protocol_sources ${header} ${code})
endforeach()

target_sources(tlw_platform PRIVATE ${tlw_capture_protocol_sources})
target_include_directories(tlw_platform PRIVATE ${tlw_capture_gen})
target_link_libraries(tlw_platform PRIVATE PkgConfig::TLW_CAPTURE)
