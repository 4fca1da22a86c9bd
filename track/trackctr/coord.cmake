# The pointing chain (CoordPointing) as a static library of its own, with its tests.
find_package(log4cplus CONFIG REQUIRED)
add_library(trackctr_coord STATIC ${CMAKE_CURRENT_LIST_DIR}/src/CoordPointing.cpp)
target_include_directories(trackctr_coord PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(trackctr_coord PUBLIC nilo_fyr nilo_tai gan_frame_headers qe_pov log4cplus::log4cplus)

# The test checks the chain against ERFA called directly.
qe_add_gtest(trackctr_coord_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/coordPointing_test.cpp
  LIBS trackctr_coord ${ERFA_LIB}
  TIMEOUT 60)
target_include_directories(trackctr_coord_test PRIVATE ${ERFA_INCLUDE_DIR})
