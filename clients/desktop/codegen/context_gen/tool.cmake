# The configuration generator and its library; included by context.cmake, and by the host build
# of the generators for a cross build (cmake/windows/host_tools).
add_library(lensdeck_context_gen_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpp_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ico.cpp)
target_link_libraries(lensdeck_context_gen_lib PUBLIC platform_json platform_webapp_config)

add_executable(lensdeck_context_gen ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(lensdeck_context_gen PRIVATE lensdeck_context_gen_lib)
