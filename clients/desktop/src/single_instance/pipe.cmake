# The single-instance pipe of the shell: its sources join lensdeck_shell, its unit tests and
# the end-to-end tests of the built program. Included by the shell's CMakeLists.txt after the
# shell library and the program are defined; paths are relative to this file.
target_sources(lensdeck_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/clients.cpp)
target_link_libraries(lensdeck_shell PUBLIC platform_pipe)

add_executable(single_instance_test
  ${CMAKE_CURRENT_LIST_DIR}/clients_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp)
target_link_libraries(single_instance_test PRIVATE lensdeck_shell lensdeck_assets)
lensdeck_add_gtest(single_instance_test)

# Each end-to-end test runs in a network namespace of its own: the pipe's abstract name and
# the loopback ports are per namespace, so the tests cannot meet other starts of the program.
# The Windows program has end-to-end tests of its own (clients/desktop/tests/windows).
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME pipe_e2e
  COMMAND ${CMAKE_SOURCE_DIR}/clients/desktop/tests/isolated
    ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/clients/desktop/tests/pipe/pipe_e2e.py
    --program $<TARGET_FILE:tidewarden-lensdeck-desktop>)
set_tests_properties(pipe_e2e PROPERTIES TIMEOUT 120)
