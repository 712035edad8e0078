# The Windows build: included by the root CMakeLists.txt when cross-compiling with
# cmake/mingw-w64.cmake. It provides what find_package and pkg-config find on Linux:
#  - libsodium, libzip and libcurl (Schannel), cross-built once into <build>/deps and kept while
#    their versions stay the same (build-deps.sh);
#  - the header-only Boost, spdlog and fmt of the host, through a folder of links, because
#    -I/usr/include would let glibc's headers shadow mingw's;
#  - GoogleTest and GoogleMock, built from /usr/src/googletest;
#  - the build-time generators, built for the host (host_tools/) and imported here.
# Each unit-test binary becomes one CTest test run through Wine: one Wine start per binary
# instead of one per test case.

set(LENSDECK_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps")
execute_process(
  COMMAND "${CMAKE_CURRENT_LIST_DIR}/build-deps.sh" "${LENSDECK_WINDOWS_DEPS}"
  RESULT_VARIABLE _lw_deps_rc)
if(NOT _lw_deps_rc EQUAL 0)
  message(FATAL_ERROR "building the Windows libraries failed (cmake/windows/build-deps.sh)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${LENSDECK_WINDOWS_DEPS}")
set(ENV{PKG_CONFIG_LIBDIR} "${LENSDECK_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(_lw_headers "${CMAKE_BINARY_DIR}/host-headers")
foreach(dir boost fmt spdlog)
  if(NOT EXISTS "${_lw_headers}/${dir}")
    file(MAKE_DIRECTORY "${_lw_headers}")
    file(CREATE_LINK "/usr/include/${dir}" "${_lw_headers}/${dir}" SYMBOLIC)
  endif()
endforeach()

# Every target sees the host's header-only libraries, as it does on Linux, and windows.h
# without winsock.h (Asio includes winsock2.h itself) and without min/max macros.
include_directories(SYSTEM "${_lw_headers}")
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
# gmtime_r and localtime_r, which mingw-w64 provides on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

# Package configurations for find_package(Boost) and find_package(spdlog), written into the
# build tree and found through <Package>_DIR.
set(_lw_pkgs "${CMAKE_BINARY_DIR}/packages")
file(WRITE "${_lw_pkgs}/boost/BoostConfig.cmake" "
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_lw_headers}\"
    INTERFACE_COMPILE_DEFINITIONS \"BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00\"
    INTERFACE_LINK_LIBRARIES \"ws2_32;mswsock\")
  add_library(Boost::boost ALIAS Boost::headers)
endif()
set(Boost_INCLUDE_DIRS \"${_lw_headers}\")
set(Boost_VERSION 1.81.0)
")
file(WRITE "${_lw_pkgs}/boost/BoostConfigVersion.cmake" "
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
")
file(WRITE "${_lw_pkgs}/spdlog/spdlogConfig.cmake" "
if(NOT TARGET spdlog::spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_lw_headers}\"
    INTERFACE_COMPILE_DEFINITIONS \"SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY\")
endif()
")
set(Boost_DIR "${_lw_pkgs}/boost" CACHE PATH "" FORCE)
set(spdlog_DIR "${_lw_pkgs}/spdlog" CACHE PATH "" FORCE)

# GoogleTest from source, without the project's warning flags.
get_directory_property(_lw_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_lw_options}")

# The generators, for the host, with the host's compiler and libraries.
include(ExternalProject)
set(_lw_tools "${CMAKE_BINARY_DIR}/host-tools")
ExternalProject_Add(lensdeck_host_tools
  SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/host_tools"
  BINARY_DIR "${_lw_tools}"
  CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DLENSDECK_ROOT=${CMAKE_SOURCE_DIR}
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR
                ${CMAKE_COMMAND} --build . --target lensdeck_asset_gen lensdeck_context_gen
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_lw_tools}/lensdeck_asset_gen/lensdeck_asset_gen"
                   "${_lw_tools}/lensdeck_context_gen")
foreach(tool lensdeck_asset_gen lensdeck_context_gen)
  add_executable(${tool} IMPORTED GLOBAL)
  add_dependencies(${tool} lensdeck_host_tools)
endforeach()
set_target_properties(lensdeck_asset_gen PROPERTIES
  IMPORTED_LOCATION "${_lw_tools}/lensdeck_asset_gen/lensdeck_asset_gen")
set_target_properties(lensdeck_context_gen PROPERTIES
  IMPORTED_LOCATION "${_lw_tools}/lensdeck_context_gen")

# Unit-test binaries that cannot run on Windows, with the reason; they are left out of the build
# and run in the Linux build.
set(LENSDECK_WINDOWS_SKIPPED_TESTS
  platform_webapp_gtk_test    # GTK windows under Xvfb
  lensdeck_asset_gen_test     # a host generator
  context_gen_test            # a host generator
  CACHE INTERNAL "")

# Cases whose test peers are Linux tools or POSIX behaviour are left out of a binary that runs
# by naming them in LENSDECK_WINDOWS_SKIPPED_CASES_<target>, with the reason.

function(lensdeck_add_gtest target)
  if(target IN_LIST LENSDECK_WINDOWS_SKIPPED_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  set(filter "")
  if(DEFINED LENSDECK_WINDOWS_SKIPPED_CASES_${target})
    list(JOIN LENSDECK_WINDOWS_SKIPPED_CASES_${target} ":" skipped)
    set(filter "--gtest_filter=-${skipped}")
  endif()
  add_test(NAME ${target} COMMAND ${target} ${filter})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "LENSDECK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY LENSDECK_WINDOWS_TARGETS ${target})
endfunction()

# `lensdeck_windows`: the program and every test binary that runs on Windows; the preset builds
# only this, since other targets of the tree (Linux tools, probes) are not meant for Windows.
function(_lensdeck_windows_target)
  get_property(targets GLOBAL PROPERTY LENSDECK_WINDOWS_TARGETS)
  add_custom_target(lensdeck_windows ALL)
  add_dependencies(lensdeck_windows ${targets})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _lensdeck_windows_target)
