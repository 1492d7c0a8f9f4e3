# Build helpers shared by both libraries. Sources are found by folder, so adding a
# file pair or a test beside its code needs no edit here.

# Collects the library sources below ROOT: every .cc, .c or .S (assembly) file
# that is not a test, fuzzer, benchmark or program entry point (files named
# *_main.cc).
function(collect_library_sources out root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/*.cc ${root}/*.c ${root}/*.S)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzzer|_benchmark|_main)\\.cc$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Generates C++ for every .proto below ROOT (import paths are relative to ROOT);
# sets OUT_SOURCES to the generated .pb.cc files and OUT_INCLUDE to their folder.
function(generate_protos out_sources out_include root)
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS ${root}/*.proto)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(generated)
  foreach(proto ${protos})
    file(RELATIVE_PATH rel ${root} ${proto})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(cc ${gen_dir}/${base}.pb.cc)
    set(h ${gen_dir}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${root} -I ${Protobuf_INCLUDE_DIRS} ${proto}
      DEPENDS ${proto} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND generated ${cc})
  endforeach()
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS -w)
  set(${out_sources} ${generated} PARENT_SCOPE)
  set(${out_include} ${gen_dir} PARENT_SCOPE)
endfunction()

# For every folder directly below ROOT that holds *_test.cc files (at any depth),
# builds one GoogleTest program PREFIX_<folder>_test linked with LIBS.
function(add_folder_tests prefix root)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB children RELATIVE ${root} ${root}/*)
  foreach(child ${children})
    if(NOT IS_DIRECTORY ${root}/${child})
      continue()
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/${child}/*_test.cc)
    if(NOT tests)
      continue()
    endif()
    set(exe ${prefix}_${child}_test)
    add_executable(${exe} ${tests})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
  endforeach()
  if(FUZZERS)
    add_fuzzers(${root} LIBS ${ARG_LIBS})
  endif()
endfunction()

# With FUZZERS on, builds every *_fuzzer.cc below ROOT as a libFuzzer program of
# the same name, linked with LIBS. scripts/fuzz.sh builds and runs one.
function(add_fuzzers root)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${root}/*_fuzzer.cc)
  foreach(src ${fuzzers})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# Writes a linker version script that exports exactly the symbols listed (one per
# line, '#' starts a comment) in LIST_FILE and hides everything else.
function(add_export_list target list_file)
  file(STRINGS ${list_file} lines)
  set(globals "")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      string(APPEND globals "    ${line};\n")
    endif()
  endforeach()
  set(script "{\n")
  if(globals)
    string(APPEND script "  global:\n${globals}")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map} "${script}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
