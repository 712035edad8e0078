# The generated configuration: lensdeck_context_gen reads app.conf.json, capabilities/*.json,
# permissions/*.json and the bundle's .ico file, and writes generated_config.cpp into the build
# tree; the static library lensdeck_generated_config compiles it (namespace lensdeck::generated,
# declared in context_gen/generated_config.hpp).
#
# Build settings, by default the shipped values of app.conf.json:
#   LENSDECK_UPDATE_ENDPOINT  update endpoint templates (a CMake list), plugins.updater.endpoints
#   LENSDECK_UPDATE_PUBKEY    base64 of the minisign public key file, plugins.updater.pubkey
#   LENSDECK_CSP_REPORT_URI   the policy's "report-uri"
# A variable left at the shipped value follows the file when the file changes; one set to
# anything else keeps its value.

set(LENSDECK_DESKTOP_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
cmake_path(NORMAL_PATH LENSDECK_DESKTOP_DIR)
set(_ld_conf "${LENSDECK_DESKTOP_DIR}/app.conf.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ld_conf}")
file(READ "${_ld_conf}" _ld_conf_text)

string(JSON _ld_endpoint_count LENGTH "${_ld_conf_text}" plugins updater endpoints)
set(_ld_shipped_endpoints "")
math(EXPR _ld_last "${_ld_endpoint_count} - 1")
foreach(i RANGE ${_ld_last})
  string(JSON _ld_endpoint GET "${_ld_conf_text}" plugins updater endpoints ${i})
  list(APPEND _ld_shipped_endpoints "${_ld_endpoint}")
endforeach()
string(JSON _ld_shipped_pubkey GET "${_ld_conf_text}" plugins updater pubkey)
string(JSON _ld_shipped_report_uri GET "${_ld_conf_text}" app security csp report-uri)

# Sets the cache variable `var` to `shipped` unless it holds a value of its own.
function(_lensdeck_shipped_default var shipped doc)
  if(NOT DEFINED CACHE{${var}} OR "${${var}}" STREQUAL "${_LENSDECK_SHIPPED_${var}}")
    set(${var} "${shipped}" CACHE STRING "${doc}" FORCE)
  endif()
  set(_LENSDECK_SHIPPED_${var} "${shipped}" CACHE INTERNAL "")
endfunction()
_lensdeck_shipped_default(LENSDECK_UPDATE_ENDPOINT "${_ld_shipped_endpoints}"
  "Update endpoint templates (a list) with {{target}}, {{arch}} and {{current_version}}")
_lensdeck_shipped_default(LENSDECK_UPDATE_PUBKEY "${_ld_shipped_pubkey}"
  "Base64 of the minisign public key file that update signatures are verified with")
_lensdeck_shipped_default(LENSDECK_CSP_REPORT_URI "${_ld_shipped_report_uri}"
  "Address of the content security policy's report-uri directive")

# A cross build imports the generator built for the host (cmake/windows/setup.cmake).
if(NOT TARGET lensdeck_context_gen)
  include(${CMAKE_CURRENT_LIST_DIR}/context_gen/tool.cmake)
endif()

file(GLOB _ld_capabilities CONFIGURE_DEPENDS "${LENSDECK_DESKTOP_DIR}/capabilities/*.json")
file(GLOB _ld_permissions CONFIGURE_DEPENDS "${LENSDECK_DESKTOP_DIR}/permissions/*.json")
file(GLOB _ld_icons CONFIGURE_DEPENDS "${LENSDECK_DESKTOP_DIR}/icons/*")

set(_ld_gen_args
  --config "${_ld_conf}"
  --capabilities "${LENSDECK_DESKTOP_DIR}/capabilities"
  --permissions "${LENSDECK_DESKTOP_DIR}/permissions"
  --update-pubkey "${LENSDECK_UPDATE_PUBKEY}"
  --csp-report-uri "${LENSDECK_CSP_REPORT_URI}")
foreach(endpoint IN LISTS LENSDECK_UPDATE_ENDPOINT)
  list(APPEND _ld_gen_args --update-endpoint "${endpoint}")
endforeach()

set(_ld_generated "${CMAKE_CURRENT_BINARY_DIR}/context_gen/generated_config.cpp")
add_custom_command(
  OUTPUT "${_ld_generated}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/context_gen"
  COMMAND lensdeck_context_gen ${_ld_gen_args} --output "${_ld_generated}"
  DEPENDS lensdeck_context_gen "${_ld_conf}" ${_ld_capabilities} ${_ld_permissions} ${_ld_icons}
  COMMENT "Generating the application configuration and capability table"
  VERBATIM)

add_library(lensdeck_generated_config STATIC "${_ld_generated}")
target_link_libraries(lensdeck_generated_config PUBLIC platform_webapp_capability)

# The executable's version resource and icon, for Windows builds; link the object library into
# the program.
if(WIN32)
  enable_language(RC)
  add_library(lensdeck_version_resource OBJECT "${LENSDECK_DESKTOP_DIR}/windows/version.rc")
  target_include_directories(lensdeck_version_resource PRIVATE "${LENSDECK_DESKTOP_DIR}/icons")
else()
  # Elsewhere the resource is still compiled and read back when a MinGW windres is installed.
  find_program(LENSDECK_WINDRES x86_64-w64-mingw32-windres)
  if(LENSDECK_WINDRES AND EXISTS /usr/share/mingw-w64/include/winver.h)
    add_test(NAME version_resource_test
      COMMAND "${CMAKE_COMMAND}" -DWINDRES=${LENSDECK_WINDRES}
              "-DRC=${LENSDECK_DESKTOP_DIR}/windows/version.rc"
              "-DICONS=${LENSDECK_DESKTOP_DIR}/icons" "-DOUT=${CMAKE_CURRENT_BINARY_DIR}"
              -P "${LENSDECK_DESKTOP_DIR}/windows/check-version-resource.cmake")
  endif()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(context_gen_test ${CMAKE_CURRENT_LIST_DIR}/context_gen/context_gen_test.cpp)
  target_link_libraries(context_gen_test PRIVATE lensdeck_context_gen_lib)
  target_compile_definitions(context_gen_test PRIVATE
    "LENSDECK_CONTEXT_GEN=\"$<TARGET_FILE:lensdeck_context_gen>\"")
  lensdeck_add_gtest(context_gen_test)
endif()

add_executable(generated_config_test
  ${CMAKE_CURRENT_LIST_DIR}/context_gen/generated_config_test.cpp)
target_link_libraries(generated_config_test PRIVATE lensdeck_generated_config platform_opener)
lensdeck_add_gtest(generated_config_test)
