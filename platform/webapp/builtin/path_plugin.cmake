# The built-in "path" plug-in: pure code over std::filesystem, no GTK. Included by
# platform/webapp/config/CMakeLists.txt so that it builds ahead of the framework's core, which
# links it and registers the plug-in.
add_library(platform_webapp_path "${CMAKE_CURRENT_LIST_DIR}/path_plugin.cpp")
target_link_libraries(platform_webapp_path PUBLIC platform_json)

add_executable(path_plugin_test "${CMAKE_CURRENT_LIST_DIR}/path_plugin_test.cpp")
target_link_libraries(path_plugin_test PRIVATE platform_webapp_path)
target_compile_definitions(path_plugin_test PRIVATE
  LENSDECK_PATH_TEST_DIR="$<TARGET_FILE_DIR:path_plugin_test>")
if(WIN32)
  # The application handle's header brings Asio, which starts Winsock on Windows.
  target_link_libraries(path_plugin_test PRIVATE ws2_32)
endif()
lensdeck_add_gtest(path_plugin_test)
