# Helpers shared by every CMakeLists of the tree.
#
# vesnar_platform_library(<name> [DEPS <targets...>])
#   Builds platform/<name>/*.cpp into the static library vesnar_<name>
#   (alias vesnar::<name>). Headers are included as "platform/<name>/x.h".
#   Tests: tests/platform/<name>/ holds either its own CMakeLists.txt or
#   *.cpp files that become the GoogleTest binary test_platform_<name>.
function(vesnar_platform_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(vesnar_${name} STATIC ${_srcs})
    target_include_directories(vesnar_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vesnar_${name} PUBLIC ${A_DEPS})
  else()
    add_library(vesnar_${name} INTERFACE)
    target_include_directories(vesnar_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vesnar_${name} INTERFACE ${A_DEPS})
  endif()
  add_library(vesnar::${name} ALIAS vesnar_${name})
  set_property(GLOBAL APPEND PROPERTY VESNAR_PLATFORM_LIBS vesnar_${name})
endfunction()

# vesnar_gtest(<target> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#   One GoogleTest binary registered as one ctest entry.
function(vesnar_gtest target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VESNAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VESNAR_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
  add_test(NAME ${target} COMMAND ${target})
  # Suites linking the engine run custom lint scripts in its worker.
  if(TARGET vesnar_lua_worker)
    add_dependencies(${target} vesnar_lua_worker)
  endif()
  if(A_LABELS)
    set_tests_properties(${target} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
