# make_seeds: the fuzzer's starting inputs, built like the unit tests' files, the other formats'
# with their encoders. Included by the fuzz build and by the tests' build (for the replay).
add_executable(make_seeds ${CMAKE_CURRENT_LIST_DIR}/make_seeds.cpp)
target_include_directories(make_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/image)
target_link_libraries(make_seeds PRIVATE ${HISTVIEW_CODECS})
histview_warnings(make_seeds)
