# Deep-link classification: a pure function of the link text over the URL parser, apart from
# the shell so that it builds and tests without the window system. Included by the shell's
# CMakeLists.txt; paths are relative to this file.
add_library(lensdeck_classify STATIC ${CMAKE_CURRENT_LIST_DIR}/classify_deep_link.cpp)
target_link_libraries(lensdeck_classify PUBLIC platform_url)

add_executable(classify_deep_link_test ${CMAKE_CURRENT_LIST_DIR}/classify_deep_link_test.cpp)
target_link_libraries(classify_deep_link_test PRIVATE lensdeck_classify)
lensdeck_add_gtest(classify_deep_link_test)
