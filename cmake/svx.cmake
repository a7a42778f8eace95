# Helpers that keep each subsystem's CMakeLists.txt to a few lines.

set(SVX_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

include(GNUInstallDirs)
# Where an install puts the packaging, relative to the prefix (systemd reads /usr/lib and
# /usr/local/lib alike), and the places the installed units name.
set(SVX_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "systemd system units, relative to the prefix")
set(SVX_SYSUSERS_DIR lib/sysusers.d CACHE STRING "sysusers.d entries, relative to the prefix")
set(SVX_TMPFILES_DIR lib/tmpfiles.d CACHE STRING "tmpfiles.d entries, relative to the prefix")
set(SVX_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "udev rules, relative to the prefix")
set(SVX_SERVICES_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/sorvex/services
    CACHE STRING "The service definitions, relative to the prefix")
set(SVX_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/sorvex)
set(SVX_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/sorvex CACHE PATH "SORVEX_ROOT of the installed daemons")
set(SVX_INSTALLED_RUNTIME_DIR /run/sorvex CACHE PATH "SORVEX_RUNTIME_DIR of the installed daemons")
# Directories an install makes are 0755 whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(SVX_PUSH_BROKER_PROGRAM /usr/sbin/mosquitto CACHE FILEPATH "The push broker the installed broker unit runs")
# Not the standard 1883, which a distribution's own broker (enabled when installed) holds.
set(SVX_PUSH_BROKER_PORT 1884 CACHE STRING "The loopback port of the installed push broker")

add_library(svx_build_flags INTERFACE)
target_include_directories(svx_build_flags INTERFACE ${SVX_SOURCE_ROOT})
# Designated initialisers leave out members on purpose (they take their defaults); g++ would warn.
target_compile_options(svx_build_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(SVX_WERROR)
  target_compile_options(svx_build_flags INTERFACE -Werror)
endif()
if(SVX_SANITIZE)
  # float-cast-overflow is named: g++ does not count it as "undefined".
  target_compile_options(svx_build_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow
                                                   -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(svx_build_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()
# Sanitised test programs are hundreds of megabytes, most of it dynamic relocations and debug
# sections; packing the one and compressing the other at link time saves about 40% of the disk a
# build takes (and leaves compiled objects, hence the compiler cache, unchanged).
include(CheckLinkerFlag)
foreach(flag -Wl,-z,pack-relative-relocs -Wl,--compress-debug-sections=zlib)
  string(MAKE_C_IDENTIFIER "SVX_LINKER_HAS${flag}" flag_var)
  check_linker_flag(CXX ${flag} ${flag_var})
  if(${flag_var})
    target_link_options(svx_build_flags INTERFACE ${flag})
  endif()
endforeach()
if(SVX_FUZZ)
  # Every undefined-behaviour finding halts the run, so that a fuzzer reports it as a crash with its
  # input; float-cast-overflow is named because not every compiler counts it as "undefined".
  target_compile_options(svx_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                                                   -fno-sanitize-recover=undefined,float-cast-overflow
                                                   -fno-omit-frame-pointer)
  target_link_options(svx_build_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

# svx_library(NAME <target> SOURCES <files...> [DEPS <targets...>] [TESTS <files...>] [TEST_DEPS <targets...>])
# Declares one subsystem library and, when tests are on, one GoogleTest executable for its tests.
function(svx_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PUBLIC svx_build_flags ${ARG_DEPS})
  if(SVX_TESTS AND ARG_TESTS)
    svx_test(NAME ${ARG_NAME}_test SOURCES ${ARG_TESTS} DEPS ${ARG_NAME} ${ARG_TEST_DEPS})
  endif()
endfunction()

# svx_test(NAME <target> SOURCES <files...> [DEPS <targets...>])
function(svx_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  # Every test program gets a root of its own for each process (tests/support/test_process_root.cpp).
  add_executable(${ARG_NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_process_root.cpp)
  target_link_libraries(${ARG_NAME} PRIVATE svx_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE SVX_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
                                                 SVX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A directory whose tests hold a fixed resource (a well-known port) names it in
  # SVX_TEST_RESOURCE_LOCK, so that ctest never runs two of its holders at once.
  set(lock_properties)
  if(SVX_TEST_RESOURCE_LOCK)
    set(lock_properties RESOURCE_LOCK ${SVX_TEST_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ${lock_properties}
                                  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# svx_test_whole_process(<test target>): ctest also runs the program once with every case in one
# process, for programs whose cases share process-wide state and must leave none behind.
function(svx_test_whole_process target)
  if(SVX_TESTS)
    add_test(NAME ${target}.AllCasesInOneProcess COMMAND ${target})
    set_tests_properties(${target}.AllCasesInOneProcess
                         PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# svx_executable(NAME <target> SOURCES <files...> [DEPS <targets...>])
function(svx_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE svx_build_flags ${ARG_DEPS})
  # No exported symbols: the dynamic loader would bind and relocate every one of them at each start.
  # Backtraces name frames by module and offset ("sorvexd(+0x1234)"), which addr2line resolves
  # against the unstripped build.
endfunction()

# svx_install_program(NAME <target> [DESTINATION <dir>] [UNITS <units...>] [SYSUSERS <file>] [TMPFILES <file>]
#                     [ROOT_ONLY])
# Installs a program (in DESTINATION, default bin) with its systemd units and its lines of
# sysusers.d/sorvex.conf and tmpfiles.d/sorvex.conf. Each is made from its template in packaging/
# ("<name>.in"), whose @SVX_...@ names become the installed paths: @SVX_PROGRAM@ is the program's.
# ROOT_ONLY installs it 0700: a program whose registry entries name another user besides root
# (for threads that act as that user) must be one that user cannot run.
function(svx_install_program)
  cmake_parse_arguments(ARG "ROOT_ONLY" "NAME;DESTINATION;SYSUSERS;TMPFILES" "UNITS" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(ARG_ROOT_ONLY)
    install(TARGETS ${ARG_NAME} DESTINATION ${ARG_DESTINATION} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  else()
    install(TARGETS ${ARG_NAME} DESTINATION ${ARG_DESTINATION})
  endif()
  if(IS_ABSOLUTE ${ARG_DESTINATION})
    set(SVX_PROGRAM ${ARG_DESTINATION}/${ARG_NAME})
  else()
    set(SVX_PROGRAM ${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/${ARG_NAME})
  endif()
  foreach(unit IN LISTS ARG_UNITS)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${unit}.in ${PROJECT_BINARY_DIR}/packaging/${unit} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${unit} DESTINATION ${SVX_SYSTEMD_UNIT_DIR})
  endforeach()
  svx_add_packaging_lines(SYSUSERS ${ARG_SYSUSERS} TMPFILES ${ARG_TMPFILES})
endfunction()

# svx_add_packaging_lines([SYSUSERS <file>] [TMPFILES <file>])
# Adds the lines of packaging/<file>.in to sysusers.d/sorvex.conf and tmpfiles.d/sorvex.conf: for
# a program's own, and for what belongs to no one program (the device's users).
function(svx_add_packaging_lines)
  cmake_parse_arguments(ARG "" "SYSUSERS;TMPFILES" "" ${ARGN})
  foreach(kind IN ITEMS SYSUSERS TMPFILES)
    if(ARG_${kind})
      configure_file(${PROJECT_SOURCE_DIR}/packaging/${ARG_${kind}}.in ${PROJECT_BINARY_DIR}/packaging/${ARG_${kind}} @ONLY)
      file(READ ${PROJECT_BINARY_DIR}/packaging/${ARG_${kind}} lines)
      set_property(GLOBAL APPEND_STRING PROPERTY SVX_${kind}_LINES "${lines}")
    endif()
  endforeach()
  # The shared files are written once every program has added its lines.
  get_property(deferred GLOBAL PROPERTY SVX_PACKAGING_LISTS_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY SVX_PACKAGING_LISTS_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL svx_install_packaging_lists)
  endif()
endfunction()

function(svx_install_packaging_lists)
  foreach(kind IN ITEMS SYSUSERS TMPFILES)
    get_property(lines GLOBAL PROPERTY SVX_${kind}_LINES)
    string(TOLOWER ${kind} dir)
    set(file ${PROJECT_BINARY_DIR}/packaging/${dir}.d/sorvex.conf)
    file(CONFIGURE OUTPUT ${file} CONTENT "${lines}" @ONLY)
    install(FILES ${file} DESTINATION ${SVX_${kind}_DIR})
  endforeach()
endfunction()

# svx_install_config(FILE <file> DESTINATION <absolute dir>)
# Installs a configuration file that its user may edit: one already there is kept.
function(svx_install_config)
  cmake_parse_arguments(ARG "" "FILE;DESTINATION" "" ${ARGN})
  get_filename_component(name ${ARG_FILE} NAME)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${ARG_DESTINATION}/${name}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${ARG_DESTINATION}/${name}\")
    else()
      file(INSTALL DESTINATION \"${ARG_DESTINATION}\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${ARG_FILE}\")
    endif()")
endfunction()

# svx_fuzzer(NAME <target> SOURCES <files...> [DEPS <targets...>] [CORPUS <dir>] [RUNS <n>])
# RUNS (default 20000) sizes the smoke run; a target whose every input drives a whole subsystem
# takes fewer so the suite stays quick.
# Built only in the fuzz preset; a short run over the seed corpus is registered as a test there.
function(svx_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE svx_build_flags ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  # libFuzzer adds new inputs to its first corpus folder: give it one in the build tree, so the
  # seeds in the source tree stay as committed.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_corpus)
  file(MAKE_DIRECTORY ${work})
  # -timeout: one input that takes seconds is a finding (a document that expands, a loop), not a
  # slow run.
  add_test(NAME ${ARG_NAME}_smoke COMMAND ${ARG_NAME} -runs=${ARG_RUNS} -max_len=4096 -timeout=10 ${work} ${ARG_CORPUS})
endfunction()

# svx_subsystem(NAME <target> [PARTS <subdirs...>] [DEPS <targets...>] [TEST_DEPS <targets...>])
# A subsystem library made of every .cpp in the calling directory; *_test.cpp files are its tests.
# PARTS names subdirectories whose files belong to the same classes (a class split by concern), so
# they join this library rather than forming one of their own.
function(svx_subsystem)
  cmake_parse_arguments(ARG "" "NAME" "PARTS;DEPS;TEST_DEPS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(part IN LISTS ARG_PARTS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${part})
  endforeach()
  set(sources)
  set(tests)
  foreach(dir IN LISTS dirs)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    # A test's own helper program is named *_test_helper.cpp (a class may well be a "...Helper").
    list(FILTER dir_sources EXCLUDE REGEX "(_test|_testmain|_test_helper)\\.cpp$|/main\\.cpp$")
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND sources ${dir_sources})
    list(APPEND tests ${dir_tests})
  endforeach()
  svx_library(NAME ${ARG_NAME} SOURCES ${sources} DEPS ${ARG_DEPS} TESTS ${tests} TEST_DEPS ${ARG_TEST_DEPS})
endfunction()
