# One static library per subsystem folder, built from every .cpp in it. Each library publishes
# only its own folder, through a private include root that holds a single link to it, so a
# source file can include a header of another subsystem only when its library links that
# subsystem's library: the layering is checked by the compiler, not by convention. SUBDIRS names
# folders inside the subsystem whose .cpp files belong to the same library.
function(qm_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM;SUBDIRS" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${name}" SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBDIRS)
    file(GLOB more CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
    list(APPEND sources ${more})
  endforeach()
  add_library(qm_${name} STATIC ${sources})
  target_include_directories(qm_${name} PUBLIC "${root}")
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(qm_${name} PUBLIC qm_${dep})
  endforeach()
  target_link_libraries(qm_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${ARG_SYSTEM})
  set_property(GLOBAL APPEND PROPERTY QM_SUBSYSTEMS qm_${name})
endfunction()

# One GoogleTest program per test folder, from every *_test.cpp in it, registered with CTest;
# each test runs as its own process so one crash names its test and spares the rest.
function(qm_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qm_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  qm_beside_supervisor(${name})
endfunction()

# A program that starts children (every run goes below the supervisor) finds the supervisor
# beside itself, as the core does in an install.
function(qm_beside_supervisor name)
  add_dependencies(${name} qm-plugin-supervisor)
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:qm-plugin-supervisor>
                             $<TARGET_FILE_DIR:${name}>/qm-plugin-supervisor)
endfunction()
