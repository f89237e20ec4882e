# The engine's filter evaluator as a static library of its own, so that the engine library links
# it (target_link_libraries(<engine> PRIVATE qv_ds_filter)) and its tests run without the engine.
# It needs only the standard library, ICU and the header-only LIKE matcher of support/.
if(NOT TARGET qv_ds_filter)
  add_library(qv_ds_filter STATIC ${PROJECT_SOURCE_DIR}/dsengine/ds_filter.cpp
    ${PROJECT_SOURCE_DIR}/dsengine/ds_filter_value.cpp ${PROJECT_SOURCE_DIR}/dsengine/ds_filter_direct.cpp
    ${PROJECT_SOURCE_DIR}/dsengine/ds_filter_run.cpp)
  target_include_directories(qv_ds_filter PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_ds_filter PUBLIC ICU::uc PRIVATE qv_warnings)

  if(QV_BUILD_TESTS)
    # The tests build their trees with the client side's expression builder.
    add_executable(qv_ds_filter_tests ${PROJECT_SOURCE_DIR}/dsengine/ds_filter_test.cpp)
    target_link_libraries(qv_ds_filter_tests
      PRIVATE qv_ds_filter qv_clientdataset qv_warnings GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(qv_ds_filter_tests PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(qv_ds_filter_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS clientdataset)
  endif()
endif()
